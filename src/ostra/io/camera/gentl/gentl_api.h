// Our own declarations of the GenTL C interface that producer libraries (".cti") export: handle
// and value types, the error codes and info commands we use, and one function-pointer type per
// entry point. Written from the interface's published facts for Linux x86-64 (plain System V
// calls, 64-bit handles); shared by the consumer and the fake test producer. Declarations only:
// no state, usable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostra::io::gentl::api {

// Every call returns one of the error codes below (0 = success).
using GC_ERROR = std::int32_t;
using bool8 = std::uint8_t;  // 1 byte: 0 false, anything else true

using TL_HANDLE = void*;
using IF_HANDLE = void*;
using DEV_HANDLE = void*;
using DS_HANDLE = void*;
using PORT_HANDLE = void*;
using BUFFER_HANDLE = void*;
using EVENT_HANDLE = void*;

// This is the largest uint64, so arithmetic on it wraps: adding 1 gives 0, an immediate time-out.
// Test for an endless wait before converting seconds to milliseconds or adding a margin.
inline constexpr std::uint64_t GENTL_INFINITE = 0xFFFFFFFFFFFFFFFFull;  // timeouts are in ms

// Error codes.
inline constexpr GC_ERROR GC_ERR_SUCCESS = 0;
// Failures are negative and success is 0. The numbers are the binary contract with separately
// built producers, so none can be renumbered and the gap at -1018 has to stay.
inline constexpr GC_ERROR GC_ERR_ERROR = -1001;
inline constexpr GC_ERROR GC_ERR_NOT_INITIALIZED = -1002;
inline constexpr GC_ERROR GC_ERR_NOT_IMPLEMENTED = -1003;
inline constexpr GC_ERROR GC_ERR_RESOURCE_IN_USE = -1004;
// open_acquirer does not compare this number. It moves on to the next privilege when the error's
// type name contains "AccessDenied" or its text contains "not allowed", so a change to how errors
// are named or worded can stop that fallback.
inline constexpr GC_ERROR GC_ERR_ACCESS_DENIED = -1005;
// One of the four codes, with IO, ABORT and NOT_AVAILABLE, that means_device_gone takes as the
// loss of the camera: receive then throws CameraLost instead of a plain CameraError.
inline constexpr GC_ERROR GC_ERR_INVALID_HANDLE = -1006;
inline constexpr GC_ERROR GC_ERR_INVALID_ID = -1007;
inline constexpr GC_ERROR GC_ERR_NO_DATA = -1008;
inline constexpr GC_ERROR GC_ERR_INVALID_PARAMETER = -1009;
inline constexpr GC_ERROR GC_ERR_IO = -1010;
// Read in two ways by the camera. From a fetch it is a wait without a frame, so means_device_gone
// leaves it out; from the register read in check_alive it means the device no longer answers, and
// CameraLost is thrown.
inline constexpr GC_ERROR GC_ERR_TIMEOUT = -1011;
// A fetch woken by close is expected to return no buffer. If this code comes out of a fetch as an
// error instead, receive reports the camera as lost.
inline constexpr GC_ERROR GC_ERR_ABORT = -1012;
inline constexpr GC_ERROR GC_ERR_INVALID_BUFFER = -1013;
// Counts as a lost camera only when the fetch or the liveness read raises it. The same failure
// inside safe_info just leaves that piece of information empty.
inline constexpr GC_ERROR GC_ERR_NOT_AVAILABLE = -1014;
inline constexpr GC_ERROR GC_ERR_INVALID_ADDRESS = -1015;
// The size_t* of the info and ID calls goes both ways: room available in, bytes needed or written
// out. For a text the size includes the terminating zero, so "abc" needs 4 bytes.
inline constexpr GC_ERROR GC_ERR_BUFFER_TOO_SMALL = -1016;
inline constexpr GC_ERROR GC_ERR_INVALID_INDEX = -1017;
inline constexpr GC_ERROR GC_ERR_INVALID_VALUE = -1019;
inline constexpr GC_ERROR GC_ERR_RESOURCE_EXHAUSTED = -1020;
inline constexpr GC_ERROR GC_ERR_OUT_OF_MEMORY = -1021;
inline constexpr GC_ERROR GC_ERR_BUSY = -1022;

// Data type of an info value (the `type` out-parameter of every info call).
using INFO_DATATYPE = std::int32_t;
// An info call writes through an untyped void*, so this code is what tells the caller how to read
// the bytes that came back.
inline constexpr INFO_DATATYPE INFO_DATATYPE_UNKNOWN = 0;
inline constexpr INFO_DATATYPE INFO_DATATYPE_STRING = 1;
inline constexpr INFO_DATATYPE INFO_DATATYPE_STRINGLIST = 2;
inline constexpr INFO_DATATYPE INFO_DATATYPE_INT16 = 3;
inline constexpr INFO_DATATYPE INFO_DATATYPE_UINT16 = 4;
inline constexpr INFO_DATATYPE INFO_DATATYPE_INT32 = 5;
inline constexpr INFO_DATATYPE INFO_DATATYPE_UINT32 = 6;
inline constexpr INFO_DATATYPE INFO_DATATYPE_INT64 = 7;
inline constexpr INFO_DATATYPE INFO_DATATYPE_UINT64 = 8;
inline constexpr INFO_DATATYPE INFO_DATATYPE_FLOAT64 = 9;
inline constexpr INFO_DATATYPE INFO_DATATYPE_PTR = 10;
inline constexpr INFO_DATATYPE INFO_DATATYPE_BOOL8 = 11;
// As wide as UINT64 on this platform but a separate code, so a reader that checks the reported
// type has to tell the two apart.
inline constexpr INFO_DATATYPE INFO_DATATYPE_SIZET = 12;
inline constexpr INFO_DATATYPE INFO_DATATYPE_BUFFER = 13;
inline constexpr INFO_DATATYPE INFO_DATATYPE_PTRDIFF = 14;

// Info commands of the system module (TLGetInfo, GCGetInfo); all strings.
using TL_INFO_CMD = std::int32_t;
inline constexpr TL_INFO_CMD TL_INFO_ID = 0;
inline constexpr TL_INFO_CMD TL_INFO_VENDOR = 1;
inline constexpr TL_INFO_CMD TL_INFO_MODEL = 2;
inline constexpr TL_INFO_CMD TL_INFO_VERSION = 3;
inline constexpr TL_INFO_CMD TL_INFO_TLTYPE = 4;
inline constexpr TL_INFO_CMD TL_INFO_NAME = 5;
inline constexpr TL_INFO_CMD TL_INFO_PATHNAME = 6;
inline constexpr TL_INFO_CMD TL_INFO_DISPLAYNAME = 7;

using INTERFACE_INFO_CMD = std::int32_t;
// The command groups number the same idea differently: the transport type is 4 for the system, 2
// for an interface and 3 for a device. All groups are aliases of int32, so the compiler accepts a
// command from the wrong one.
inline constexpr INTERFACE_INFO_CMD INTERFACE_INFO_ID = 0;
inline constexpr INTERFACE_INFO_CMD INTERFACE_INFO_DISPLAYNAME = 1;
inline constexpr INTERFACE_INFO_CMD INTERFACE_INFO_TLTYPE = 2;

using DEVICE_INFO_CMD = std::int32_t;
// These commands serve two calls: PIFGetDeviceInfo asks by device ID through the interface, before
// the device is opened, and PDevGetInfo asks through the handle of an opened device.
inline constexpr DEVICE_INFO_CMD DEVICE_INFO_ID = 0;
inline constexpr DEVICE_INFO_CMD DEVICE_INFO_VENDOR = 1;
inline constexpr DEVICE_INFO_CMD DEVICE_INFO_MODEL = 2;
inline constexpr DEVICE_INFO_CMD DEVICE_INFO_TLTYPE = 3;
inline constexpr DEVICE_INFO_CMD DEVICE_INFO_DISPLAYNAME = 4;
// Only a snapshot, since another program may take or free the device afterwards. open_acquirer
// therefore settles access by trying each privilege in turn.
inline constexpr DEVICE_INFO_CMD DEVICE_INFO_ACCESS_STATUS = 5;  // int32, DEVICE_ACCESS_STATUS
inline constexpr DEVICE_INFO_CMD DEVICE_INFO_USER_DEFINED_NAME = 6;
inline constexpr DEVICE_INFO_CMD DEVICE_INFO_SERIAL_NUMBER = 7;
inline constexpr DEVICE_INFO_CMD DEVICE_INFO_VERSION = 8;
// Ticks per second, needed to turn a tick count into time: at 125000000 one tick is 8 ns.
// Multiplying ticks by 1000000000 first overflows uint64 after about 147 s at that rate.
inline constexpr DEVICE_INFO_CMD DEVICE_INFO_TIMESTAMP_FREQUENCY = 9;  // uint64

// Privilege asked of IFOpenDevice.
using DEVICE_ACCESS_FLAGS = std::int32_t;
inline constexpr DEVICE_ACCESS_FLAGS DEVICE_ACCESS_UNKNOWN = 0;
inline constexpr DEVICE_ACCESS_FLAGS DEVICE_ACCESS_NONE = 1;
// With this privilege PortLink refuses writes before they reach the producer, and the acquirer's
// start and stop get a control without a node map, so their node steps are skipped.
inline constexpr DEVICE_ACCESS_FLAGS DEVICE_ACCESS_READONLY = 2;   // the port only reads
inline constexpr DEVICE_ACCESS_FLAGS DEVICE_ACCESS_CONTROL = 3;    // others may open read-only
inline constexpr DEVICE_ACCESS_FLAGS DEVICE_ACCESS_EXCLUSIVE = 4;  // nobody else

using DEVICE_ACCESS_STATUS = std::int32_t;
// Not interchangeable with the access flags above, though both are int32: 4 asks for exclusive
// access there and reports a busy device here.
inline constexpr DEVICE_ACCESS_STATUS DEVICE_ACCESS_STATUS_UNKNOWN = 0;
inline constexpr DEVICE_ACCESS_STATUS DEVICE_ACCESS_STATUS_READWRITE = 1;
inline constexpr DEVICE_ACCESS_STATUS DEVICE_ACCESS_STATUS_READONLY = 2;
inline constexpr DEVICE_ACCESS_STATUS DEVICE_ACCESS_STATUS_NOACCESS = 3;
inline constexpr DEVICE_ACCESS_STATUS DEVICE_ACCESS_STATUS_BUSY = 4;
inline constexpr DEVICE_ACCESS_STATUS DEVICE_ACCESS_STATUS_OPEN_READWRITE = 5;
inline constexpr DEVICE_ACCESS_STATUS DEVICE_ACCESS_STATUS_OPEN_READONLY = 6;

using STREAM_INFO_CMD = std::int32_t;
inline constexpr STREAM_INFO_CMD STREAM_INFO_ID = 0;
inline constexpr STREAM_INFO_CMD STREAM_INFO_NUM_DELIVERED = 1;  // uint64
// Frames lost because no buffer was queued to take them. Buffers the consumer still holds do not
// count as queued, so holding many at once can raise this number.
inline constexpr STREAM_INFO_CMD STREAM_INFO_NUM_UNDERRUN = 2;   // uint64
inline constexpr STREAM_INFO_CMD STREAM_INFO_NUM_ANNOUNCED = 3;
inline constexpr STREAM_INFO_CMD STREAM_INFO_NUM_QUEUED = 4;
inline constexpr STREAM_INFO_CMD STREAM_INFO_NUM_AWAIT_DELIVERY = 5;
// Meaningful when STREAM_INFO_DEFINES_PAYLOADSIZE reads true; otherwise the buffer size comes from
// the camera's PayloadSize node.
inline constexpr STREAM_INFO_CMD STREAM_INFO_PAYLOAD_SIZE = 7;  // size_t
inline constexpr STREAM_INFO_CMD STREAM_INFO_IS_GRABBING = 8;
inline constexpr STREAM_INFO_CMD STREAM_INFO_DEFINES_PAYLOADSIZE = 9;
// The producer's own lower limit on announced buffers, separate from the check in open, which
// accepts any num_buffers from 1 up and defaults to 4.
inline constexpr STREAM_INFO_CMD STREAM_INFO_BUF_ANNOUNCE_MIN = 12;

// Buffer info: sizes and geometry are size_t, timestamps and frame ids uint64, flags bool8.
using BUFFER_INFO_CMD = std::int32_t;
inline constexpr BUFFER_INFO_CMD BUFFER_INFO_BASE = 0;  // pointer
inline constexpr BUFFER_INFO_CMD BUFFER_INFO_SIZE = 1;
inline constexpr BUFFER_INFO_CMD BUFFER_INFO_USER_PTR = 2;
inline constexpr BUFFER_INFO_CMD BUFFER_INFO_TIMESTAMP = 3;  // ticks of TIMESTAMP_FREQUENCY
inline constexpr BUFFER_INFO_CMD BUFFER_INFO_NEW_DATA = 4;
inline constexpr BUFFER_INFO_CMD BUFFER_INFO_IS_QUEUED = 5;
// In HARDWARE mode receive turns a set flag into a FrameError, so the trigger still gets a result;
// in the other modes it requeues the buffer and keeps waiting against the same deadline. A flag
// that cannot be read counts as complete.
inline constexpr BUFFER_INFO_CMD BUFFER_INFO_IS_INCOMPLETE = 7;
inline constexpr BUFFER_INFO_CMD BUFFER_INFO_SIZE_FILLED = 9;
inline constexpr BUFFER_INFO_CMD BUFFER_INFO_WIDTH = 10;
inline constexpr BUFFER_INFO_CMD BUFFER_INFO_HEIGHT = 11;
inline constexpr BUFFER_INFO_CMD BUFFER_INFO_XOFFSET = 12;
inline constexpr BUFFER_INFO_CMD BUFFER_INFO_YOFFSET = 13;
// Extra bytes at the end of each line, to be added to the row step: 1001 one-byte pixels with a
// padding of 3 give rows 1004 bytes apart.
inline constexpr BUFFER_INFO_CMD BUFFER_INFO_XPADDING = 14;
inline constexpr BUFFER_INFO_CMD BUFFER_INFO_YPADDING = 15;
inline constexpr BUFFER_INFO_CMD BUFFER_INFO_FRAMEID = 16;
inline constexpr BUFFER_INFO_CMD BUFFER_INFO_IMAGEPRESENT = 17;
inline constexpr BUFFER_INFO_CMD BUFFER_INFO_IMAGEOFFSET = 18;
inline constexpr BUFFER_INFO_CMD BUFFER_INFO_PAYLOADTYPE = 19;
// The number has a meaning only together with its namespace. format_names pairs the camera's own
// PixelFormat entry values with their names, so a vendor format can be named too.
inline constexpr BUFFER_INFO_CMD BUFFER_INFO_PIXELFORMAT = 20;            // uint64
inline constexpr BUFFER_INFO_CMD BUFFER_INFO_PIXELFORMAT_NAMESPACE = 21;  // uint64
inline constexpr BUFFER_INFO_CMD BUFFER_INFO_DELIVERED_IMAGEHEIGHT = 22;
inline constexpr BUFFER_INFO_CMD BUFFER_INFO_DATA_SIZE = 27;
// Already in nanoseconds, so it needs no tick frequency. receive takes a value of 0 as no
// timestamp.
inline constexpr BUFFER_INFO_CMD BUFFER_INFO_TIMESTAMP_NS = 28;

// Declared as size_t because that is the type in which BUFFER_INFO_PAYLOADTYPE is delivered.
inline constexpr std::size_t PAYLOAD_TYPE_IMAGE = 1;
inline constexpr std::uint64_t PIXELFORMAT_NAMESPACE_PFNC_32BIT = 4;

using BUFFER_PART_INFO_CMD = std::int32_t;
inline constexpr BUFFER_PART_INFO_CMD BUFFER_PART_INFO_BASE = 0;
inline constexpr BUFFER_PART_INFO_CMD BUFFER_PART_INFO_DATA_SIZE = 1;
inline constexpr BUFFER_PART_INFO_CMD BUFFER_PART_INFO_DATA_FORMAT = 3;
inline constexpr BUFFER_PART_INFO_CMD BUFFER_PART_INFO_WIDTH = 5;
inline constexpr BUFFER_PART_INFO_CMD BUFFER_PART_INFO_HEIGHT = 6;

using URL_INFO_CMD = std::int32_t;
inline constexpr URL_INFO_CMD URL_INFO_URL = 0;
inline constexpr URL_INFO_CMD URL_INFO_SCHEMA_VER_MAJOR = 1;
inline constexpr URL_INFO_CMD URL_INFO_SCHEMA_VER_MINOR = 2;
inline constexpr URL_INFO_CMD URL_INFO_FILE_SHA1_HASH = 6;
inline constexpr URL_INFO_CMD URL_INFO_FILE_REGISTER_ADDRESS = 7;  // uint64
inline constexpr URL_INFO_CMD URL_INFO_FILE_SIZE = 8;              // uint64
inline constexpr URL_INFO_CMD URL_INFO_SCHEME = 9;                 // int32, URL_SCHEME
inline constexpr URL_INFO_CMD URL_INFO_FILENAME = 10;

using URL_SCHEME = std::int32_t;
// The camera description lies in the device's own registers and is read through the port. The URL
// gives address and length in hexadecimal: "Local:cam.xml;1000;200" means 512 bytes from 0x1000.
inline constexpr URL_SCHEME URL_SCHEME_LOCAL = 0;
inline constexpr URL_SCHEME URL_SCHEME_HTTP = 1;
inline constexpr URL_SCHEME URL_SCHEME_FILE = 2;

using EVENT_TYPE = std::int32_t;
inline constexpr EVENT_TYPE EVENT_NEW_BUFFER = 1;

// Data of one EVENT_NEW_BUFFER: 16 bytes, packed.
#pragma pack(push, 1)
struct EVENT_NEW_BUFFER_DATA {
  // Names the filled buffer, which stays out of the producer's reach until it is queued again.
  BUFFER_HANDLE BufferHandle;
  void* pUserPointer;  // as given when the buffer was announced
};
#pragma pack(pop)
// Two 8-byte pointers make 16. A 32-bit build would give 8 and stops here instead of misreading
// event data.
static_assert(sizeof(EVENT_NEW_BUFFER_DATA) == 16);

using ACQ_START_FLAGS = std::int32_t;
inline constexpr ACQ_START_FLAGS ACQ_START_FLAGS_DEFAULT = 0;
using ACQ_STOP_FLAGS = std::int32_t;
inline constexpr ACQ_STOP_FLAGS ACQ_STOP_FLAGS_DEFAULT = 0;  // finish the current buffer
inline constexpr ACQ_STOP_FLAGS ACQ_STOP_FLAGS_KILL = 1;     // stop now

using ACQ_QUEUE_TYPE = std::int32_t;
inline constexpr ACQ_QUEUE_TYPE ACQ_QUEUE_INPUT_TO_OUTPUT = 0;
inline constexpr ACQ_QUEUE_TYPE ACQ_QUEUE_OUTPUT_DISCARD = 1;
inline constexpr ACQ_QUEUE_TYPE ACQ_QUEUE_ALL_TO_INPUT = 2;
inline constexpr ACQ_QUEUE_TYPE ACQ_QUEUE_UNQUEUED_TO_INPUT = 3;
// Takes the buffers out of both the input pool and the output queue but leaves them announced,
// which is the state they must be in before PDSRevokeBuffer.
inline constexpr ACQ_QUEUE_TYPE ACQ_QUEUE_ALL_DISCARD = 4;

// Entry points, one pointer type each, parameters in the interface's order.
extern "C" {
using PGCInitLib = GC_ERROR (*)();
using PGCCloseLib = GC_ERROR (*)();
using PGCGetInfo = GC_ERROR (*)(TL_INFO_CMD, INFO_DATATYPE*, void*, std::size_t*);
using PGCGetLastError = GC_ERROR (*)(GC_ERROR*, char*, std::size_t*);
using PGCReadPort = GC_ERROR (*)(PORT_HANDLE, std::uint64_t, void*, std::size_t*);
using PGCWritePort = GC_ERROR (*)(PORT_HANDLE, std::uint64_t, const void*, std::size_t*);
using PGCGetPortURL = GC_ERROR (*)(PORT_HANDLE, char*, std::size_t*);
using PGCGetNumPortURLs = GC_ERROR (*)(PORT_HANDLE, std::uint32_t*);
using PGCGetPortURLInfo = GC_ERROR (*)(PORT_HANDLE, std::uint32_t, URL_INFO_CMD, INFO_DATATYPE*,
                                       void*, std::size_t*);
using PGCRegisterEvent = GC_ERROR (*)(void*, EVENT_TYPE, EVENT_HANDLE*);
using PGCUnregisterEvent = GC_ERROR (*)(void*, EVENT_TYPE);
using PEventGetData = GC_ERROR (*)(EVENT_HANDLE, void*, std::size_t*, std::uint64_t);
using PEventKill = GC_ERROR (*)(EVENT_HANDLE);
using PEventFlush = GC_ERROR (*)(EVENT_HANDLE);

using PTLOpen = GC_ERROR (*)(TL_HANDLE*);
using PTLClose = GC_ERROR (*)(TL_HANDLE);
using PTLGetInfo = GC_ERROR (*)(TL_HANDLE, TL_INFO_CMD, INFO_DATATYPE*, void*, std::size_t*);
using PTLGetNumInterfaces = GC_ERROR (*)(TL_HANDLE, std::uint32_t*);
using PTLGetInterfaceID = GC_ERROR (*)(TL_HANDLE, std::uint32_t, char*, std::size_t*);
using PTLUpdateInterfaceList = GC_ERROR (*)(TL_HANDLE, bool8*, std::uint64_t);
using PTLOpenInterface = GC_ERROR (*)(TL_HANDLE, const char*, IF_HANDLE*);

using PIFClose = GC_ERROR (*)(IF_HANDLE);
using PIFGetInfo = GC_ERROR (*)(IF_HANDLE, INTERFACE_INFO_CMD, INFO_DATATYPE*, void*,
                                std::size_t*);
using PIFGetNumDevices = GC_ERROR (*)(IF_HANDLE, std::uint32_t*);
using PIFGetDeviceID = GC_ERROR (*)(IF_HANDLE, std::uint32_t, char*, std::size_t*);
using PIFUpdateDeviceList = GC_ERROR (*)(IF_HANDLE, bool8*, std::uint64_t);
using PIFGetDeviceInfo = GC_ERROR (*)(IF_HANDLE, const char*, DEVICE_INFO_CMD, INFO_DATATYPE*,
                                      void*, std::size_t*);
using PIFOpenDevice = GC_ERROR (*)(IF_HANDLE, const char*, DEVICE_ACCESS_FLAGS, DEV_HANDLE*);

using PDevClose = GC_ERROR (*)(DEV_HANDLE);
using PDevGetInfo = GC_ERROR (*)(DEV_HANDLE, DEVICE_INFO_CMD, INFO_DATATYPE*, void*,
                                 std::size_t*);
using PDevGetPort = GC_ERROR (*)(DEV_HANDLE, PORT_HANDLE*);
using PDevGetNumDataStreams = GC_ERROR (*)(DEV_HANDLE, std::uint32_t*);
using PDevGetDataStreamID = GC_ERROR (*)(DEV_HANDLE, std::uint32_t, char*, std::size_t*);
using PDevOpenDataStream = GC_ERROR (*)(DEV_HANDLE, const char*, DS_HANDLE*);

using PDSClose = GC_ERROR (*)(DS_HANDLE);
using PDSGetInfo = GC_ERROR (*)(DS_HANDLE, STREAM_INFO_CMD, INFO_DATATYPE*, void*,
                                std::size_t*);
using PDSAnnounceBuffer = GC_ERROR (*)(DS_HANDLE, void*, std::size_t, void*, BUFFER_HANDLE*);
using PDSAllocAndAnnounceBuffer = GC_ERROR (*)(DS_HANDLE, std::size_t, void*, BUFFER_HANDLE*);
using PDSFlushQueue = GC_ERROR (*)(DS_HANDLE, ACQ_QUEUE_TYPE);
using PDSStartAcquisition = GC_ERROR (*)(DS_HANDLE, ACQ_START_FLAGS, std::uint64_t);
using PDSStopAcquisition = GC_ERROR (*)(DS_HANDLE, ACQ_STOP_FLAGS);
using PDSGetBufferID = GC_ERROR (*)(DS_HANDLE, std::uint32_t, BUFFER_HANDLE*);
using PDSRevokeBuffer = GC_ERROR (*)(DS_HANDLE, BUFFER_HANDLE, void**, void**);
using PDSQueueBuffer = GC_ERROR (*)(DS_HANDLE, BUFFER_HANDLE);
using PDSGetBufferInfo = GC_ERROR (*)(DS_HANDLE, BUFFER_HANDLE, BUFFER_INFO_CMD, INFO_DATATYPE*,
                                      void*, std::size_t*);
using PDSGetNumBufferParts = GC_ERROR (*)(DS_HANDLE, BUFFER_HANDLE, std::uint32_t*);
using PDSGetBufferPartInfo = GC_ERROR (*)(DS_HANDLE, BUFFER_HANDLE, std::uint32_t,
                                          BUFFER_PART_INFO_CMD, INFO_DATATYPE*, void*,
                                          std::size_t*);
}  // extern "C"

}  // namespace ostra::io::gentl::api
