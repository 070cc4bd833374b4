// DriverWire.h - the messages between a client and a driver daemon on both systems.
// Fixed-size, little-endian, versioned.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// A driver that lives in its own process (a daemon such as dravikd) listens, on POSIX, on a
// Unix socket of type SOCK_SEQPACKET in the device directory, named after the driver
// (DaemonClientPosix.h), on Windows on a named pipe in message mode (PipeClientWin32.h). One
// connection is one open handle. Every message in either direction is exactly 32 bytes, made
// of little-endian words:
//
//   offset  size  every message
//        0     4  magic 0x4B565244 (the bytes "DRVK")
//        4     2  version, 1
//        6     2  kind: 1 request, 2 reply, 3 hello, 4 refused
//        8     4  sequence: chosen by the client, echoed in the reply (0 in hello and refused)
//
//   request (client to daemon)            reply (daemon to client)
//       12  4  control code                   12  4  result: 0 ok, else a TResult error
//       16  4  input word 0 (argument)        16  4  driver status word (reply word 0)
//       20  4  input word 1                   20  4  block generation; 0: no block
//       24  4  generation the client maps,    24  4  block size in bytes
//              0 when none                    28  4  flags: bit 0 = the block's memory file
//       28  4  reserved, 0                                  travels with this reply
//
//   hello (daemon to client, at once on accepting): 12 result 0, 16 the daemon's process id;
//   refused (instead of hello, then the daemon closes): 12 result Refused (the client's user is
//   not served) or Full (the daemon serves as many clients as it can), 16 with Full the number
//   of clients it serves.
//
// The daemon sends the block's memory file with a reply whenever the client's mapped
// generation differs from the current one: at the first request, and after the block has
// moved. On POSIX that is a sealed memfd passed with the message (SCM_RIGHTS); on Windows the
// flag says that the named file mapping of the reply's generation is one the client has not
// mapped yet. The client maps it and gives the mapping's address as reply word 1.
// A request that cannot be decoded gets a reply with its error in `result`, sequence 0 when
// the request's own could not be read, status 0 and no block; the connection stays usable.
// An empty message cannot be told from the end of the connection on the POSIX socket: the
// daemon takes it as the client's close.
namespace Platform::Wire {

inline constexpr std::uint32_t Magic = 0x4B565244u;
inline constexpr std::uint16_t Version = 1;
inline constexpr std::size_t MessageSize = 32;
inline constexpr std::uint32_t FlagBlockAttached = 1;

// A block's memory file is at least one block (the 40-byte header and four card records of 256
// bytes: what the library's view of the block covers) and at most MaxBlockSize bytes.
inline constexpr std::uint32_t MinBlockSize = 40 + 4 * 256;
inline constexpr std::uint32_t MaxBlockSize = 1u << 20;

enum class TKind : std::uint16_t { Request = 1, Reply = 2, Hello = 3, Refused = 4 };

enum class TResult : std::uint32_t {
  Ok = 0,
  BadSize = 1,      // the message was not 32 bytes
  BadMagic = 2,
  BadVersion = 3,
  BadKind = 4,      // not a request
  UnknownCode = 5,  // a control code that the driver does not have
  BadReserved = 6,  // a reserved word was not 0
  NoBlock = 7,      // the driver has no block to give
  Refused = 8,      // the client's credentials are not accepted
  Full = 9,         // the daemon serves as many clients as it can
};

using TMessage = std::array<unsigned char, MessageSize>;

struct TRequest {
  std::uint32_t Sequence = 0;
  std::uint32_t Code = 0;
  std::uint32_t In0 = 0;
  std::uint32_t In1 = 0;
  std::uint32_t HeldGeneration = 0;
};

struct TReply {
  TKind Kind = TKind::Reply;
  std::uint32_t Sequence = 0;
  TResult Result = TResult::Ok;
  std::uint32_t Status = 0;      // reply: the driver's status; hello: the daemon's process id
  std::uint32_t Generation = 0;
  std::uint32_t BlockSize = 0;
  std::uint32_t Flags = 0;
};

TMessage EncodeRequest(const TRequest& request);
TMessage EncodeReply(const TReply& reply);

// Decodes `size` bytes received as one request. On an error, `request.Sequence` holds the
// message's sequence when the message was long enough to carry one, else 0.
TResult DecodeRequest(const unsigned char* bytes, std::size_t size, TRequest& request);

// Decodes a message from the daemon: any of kinds reply, hello and refused, with the right
// size, magic and version. Nothing when it is malformed; what it means is the caller's to check.
std::optional<TReply> DecodeReply(const unsigned char* bytes, std::size_t size);

// A short name of a result, for messages.
const char* ResultName(TResult result);

// Why a daemon turned a client away, from its refused message, for the client's error:
// "it serves as many clients as it can (1000) ..." or "refused (refused)".
std::string RefusalReason(const TReply& refusal);

}  // namespace Platform::Wire
