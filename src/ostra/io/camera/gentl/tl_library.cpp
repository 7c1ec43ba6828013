/*
 * Turns the path of a GenTL producer into an open library and a table of typed function pointers.
 * The file's header is examined first, then the library is opened, then its symbols are looked up
 * by name one after another. The first failure throws, so a caller never receives a table that
 * lacks a required entry.
 */
#include "ostra/io/camera/gentl/tl_library.h"

#include <dlfcn.h>

#include <filesystem>
#include <fstream>

#include "ostra/core/errors.h"

namespace ostra::io::gentl::detail {
namespace {

namespace fs = std::filesystem;

// Runs before dlopen because loading a library executes its initialisers. Symbolic links are
// followed, so a link to a regular file passes.
void check_elf(const std::string& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) throw RuntimeError(path + ": not found");
  if (!fs::is_regular_file(status)) throw RuntimeError(path + ": not a regular file");
  unsigned char ident[5] = {};
  std::ifstream in(path, std::ios::binary);
  // The four magic bytes and the class byte are read in one go; a file shorter than five bytes
  // fails the read and counts as not ELF.
  if (!in.read(reinterpret_cast<char*>(ident), sizeof ident) || ident[0] != 0x7F ||
      ident[1] != 'E' || ident[2] != 'L' || ident[3] != 'F')
    throw RuntimeError(path + ": not an ELF shared library");
  // EI_CLASS: 1 = 32-bit, 2 = 64-bit. dlopen would refuse a 32-bit file too, but with a
  // message that does not say why.
  if (ident[4] != 2)
    throw RuntimeError(path + ": wrong ELF class (" + (ident[4] == 1 ? "32" : "unknown") +
                       "-bit library in a 64-bit process)");
}

// Fn is deduced from the slot, so the table's field decides the type of the pointer looked up. For
// an optional name the failed lookup is swallowed and the slot becomes null, which callers must
// test before calling.
template <typename Fn>
void resolve(const SharedLibrary& lib, Fn& slot, const char* name, bool required = true) {
  try {
    slot = lib.function<Fn>(name);
  } catch (const RuntimeError&) {
    if (required) throw RuntimeError(lib.path() + ": missing GenTL entry point " + name);
    slot = nullptr;
  }
}

}  // namespace

TlLibrary load_tl_library(const std::string& path) {
  check_elf(path);
  // RTLD_NODELETE: a producer's own threads or atexit handlers may outlive our last handle;
  // unmapping its code under them would crash the process.
  TlLibrary tl{SharedLibrary::open(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE), {}};
  const SharedLibrary& l = tl.library;
  TlFunctions& f = tl.fn;
// The name serves as both field and symbol string, so the two cannot drift apart: GCInitLib
// expands to resolve(l, f.GCInitLib, "GCInitLib").
#define OSTRA_GENTL_RESOLVE(name) resolve(l, f.name, #name)
  OSTRA_GENTL_RESOLVE(GCInitLib);
  OSTRA_GENTL_RESOLVE(GCCloseLib);
  OSTRA_GENTL_RESOLVE(GCGetInfo);
  OSTRA_GENTL_RESOLVE(GCGetLastError);
  OSTRA_GENTL_RESOLVE(GCReadPort);
  OSTRA_GENTL_RESOLVE(GCWritePort);
  OSTRA_GENTL_RESOLVE(GCGetPortURL);
  OSTRA_GENTL_RESOLVE(GCGetNumPortURLs);
  OSTRA_GENTL_RESOLVE(GCGetPortURLInfo);
  OSTRA_GENTL_RESOLVE(GCRegisterEvent);
  OSTRA_GENTL_RESOLVE(GCUnregisterEvent);
  OSTRA_GENTL_RESOLVE(EventGetData);
  OSTRA_GENTL_RESOLVE(EventKill);
  OSTRA_GENTL_RESOLVE(EventFlush);
  OSTRA_GENTL_RESOLVE(TLOpen);
  OSTRA_GENTL_RESOLVE(TLClose);
  OSTRA_GENTL_RESOLVE(TLGetInfo);
  OSTRA_GENTL_RESOLVE(TLGetNumInterfaces);
  OSTRA_GENTL_RESOLVE(TLGetInterfaceID);
  OSTRA_GENTL_RESOLVE(TLUpdateInterfaceList);
  OSTRA_GENTL_RESOLVE(TLOpenInterface);
  OSTRA_GENTL_RESOLVE(IFClose);
  OSTRA_GENTL_RESOLVE(IFGetInfo);
  OSTRA_GENTL_RESOLVE(IFGetNumDevices);
  OSTRA_GENTL_RESOLVE(IFGetDeviceID);
  OSTRA_GENTL_RESOLVE(IFUpdateDeviceList);
  OSTRA_GENTL_RESOLVE(IFGetDeviceInfo);
  OSTRA_GENTL_RESOLVE(IFOpenDevice);
  OSTRA_GENTL_RESOLVE(DevClose);
  OSTRA_GENTL_RESOLVE(DevGetInfo);
  OSTRA_GENTL_RESOLVE(DevGetPort);
  OSTRA_GENTL_RESOLVE(DevGetNumDataStreams);
  OSTRA_GENTL_RESOLVE(DevGetDataStreamID);
  OSTRA_GENTL_RESOLVE(DevOpenDataStream);
  OSTRA_GENTL_RESOLVE(DSClose);
  OSTRA_GENTL_RESOLVE(DSGetInfo);
  OSTRA_GENTL_RESOLVE(DSAnnounceBuffer);
  OSTRA_GENTL_RESOLVE(DSAllocAndAnnounceBuffer);
  OSTRA_GENTL_RESOLVE(DSFlushQueue);
  OSTRA_GENTL_RESOLVE(DSStartAcquisition);
  OSTRA_GENTL_RESOLVE(DSStopAcquisition);
  OSTRA_GENTL_RESOLVE(DSGetBufferID);
  OSTRA_GENTL_RESOLVE(DSRevokeBuffer);
  OSTRA_GENTL_RESOLVE(DSQueueBuffer);
  OSTRA_GENTL_RESOLVE(DSGetBufferInfo);
#undef OSTRA_GENTL_RESOLVE
  // Spelled out because the macro has no way to pass required = false.
  resolve(l, f.DSGetNumBufferParts, "DSGetNumBufferParts", false);
  resolve(l, f.DSGetBufferPartInfo, "DSGetBufferPartInfo", false);
  return tl;
}

}  // namespace ostra::io::gentl::detail
