// One loaded GenTL producer library: its file checked (a 64-bit ELF shared object), loaded once
// with RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE, and its entry points resolved into one table.
// Internal to the consumer. Constant after load: safe to read from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "ostra/core/shared_library.h"
#include "ostra/io/camera/gentl/gentl_api.h"

namespace ostra::io::gentl::detail {

// Every entry point the consumer calls. All are required, except the two multi-part calls that
// older producers (before the interface's version 1.5) lack: those may be null.
struct TlFunctions {
  api::PGCInitLib GCInitLib = nullptr;
  api::PGCCloseLib GCCloseLib = nullptr;
  api::PGCGetInfo GCGetInfo = nullptr;
  api::PGCGetLastError GCGetLastError = nullptr;
  api::PGCReadPort GCReadPort = nullptr;
  api::PGCWritePort GCWritePort = nullptr;
  api::PGCGetPortURL GCGetPortURL = nullptr;
  api::PGCGetNumPortURLs GCGetNumPortURLs = nullptr;
  api::PGCGetPortURLInfo GCGetPortURLInfo = nullptr;
  api::PGCRegisterEvent GCRegisterEvent = nullptr;
  api::PGCUnregisterEvent GCUnregisterEvent = nullptr;
  api::PEventGetData EventGetData = nullptr;
  api::PEventKill EventKill = nullptr;
  api::PEventFlush EventFlush = nullptr;
  api::PTLOpen TLOpen = nullptr;
  api::PTLClose TLClose = nullptr;
  api::PTLGetInfo TLGetInfo = nullptr;
  api::PTLGetNumInterfaces TLGetNumInterfaces = nullptr;
  api::PTLGetInterfaceID TLGetInterfaceID = nullptr;
  api::PTLUpdateInterfaceList TLUpdateInterfaceList = nullptr;
  api::PTLOpenInterface TLOpenInterface = nullptr;
  api::PIFClose IFClose = nullptr;
  api::PIFGetInfo IFGetInfo = nullptr;
  api::PIFGetNumDevices IFGetNumDevices = nullptr;
  api::PIFGetDeviceID IFGetDeviceID = nullptr;
  api::PIFUpdateDeviceList IFUpdateDeviceList = nullptr;
  api::PIFGetDeviceInfo IFGetDeviceInfo = nullptr;
  api::PIFOpenDevice IFOpenDevice = nullptr;
  api::PDevClose DevClose = nullptr;
  api::PDevGetInfo DevGetInfo = nullptr;
  api::PDevGetPort DevGetPort = nullptr;
  api::PDevGetNumDataStreams DevGetNumDataStreams = nullptr;
  api::PDevGetDataStreamID DevGetDataStreamID = nullptr;
  api::PDevOpenDataStream DevOpenDataStream = nullptr;
  api::PDSClose DSClose = nullptr;
  api::PDSGetInfo DSGetInfo = nullptr;
  api::PDSAnnounceBuffer DSAnnounceBuffer = nullptr;
  api::PDSAllocAndAnnounceBuffer DSAllocAndAnnounceBuffer = nullptr;
  api::PDSFlushQueue DSFlushQueue = nullptr;
  api::PDSStartAcquisition DSStartAcquisition = nullptr;
  api::PDSStopAcquisition DSStopAcquisition = nullptr;
  api::PDSGetBufferID DSGetBufferID = nullptr;
  api::PDSRevokeBuffer DSRevokeBuffer = nullptr;
  api::PDSQueueBuffer DSQueueBuffer = nullptr;
  api::PDSGetBufferInfo DSGetBufferInfo = nullptr;
  api::PDSGetNumBufferParts DSGetNumBufferParts = nullptr;    // optional
  api::PDSGetBufferPartInfo DSGetBufferPartInfo = nullptr;    // optional
};

// A producer library, loaded and resolved.
struct TlLibrary {
  SharedLibrary library;
  TlFunctions fn;
};

// Checks `path` (a regular file holding a 64-bit ELF object), loads it and resolves every
// entry point. Throws RuntimeError naming the path: "not found", "not a regular file",
// "not an ELF shared library", "wrong ELF class (32-bit library in a 64-bit process)", the
// loader's message, or "missing GenTL entry point <name>".
TlLibrary load_tl_library(const std::string& path);

}  // namespace ostra::io::gentl::detail
