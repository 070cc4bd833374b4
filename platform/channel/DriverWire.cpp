// DriverWire.cpp - the messages between a client and a driver daemon.
// Their encoding and checked decoding.
#include "platform/channel/DriverWire.h"

namespace Platform::Wire {

namespace {

void Put16(TMessage& m, std::size_t at, std::uint16_t value) {
  m[at] = static_cast<unsigned char>(value);
  m[at + 1] = static_cast<unsigned char>(value >> 8);
}

void Put32(TMessage& m, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) m[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint16_t Get16(const unsigned char* b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t Get32(const unsigned char* b, std::size_t at) {
  return b[at] | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) | (std::uint32_t{b[at + 3]} << 24);
}

void PutHeader(TMessage& m, TKind kind, std::uint32_t sequence) {
  Put32(m, 0, Magic);
  Put16(m, 4, Version);
  Put16(m, 6, static_cast<std::uint16_t>(kind));
  Put32(m, 8, sequence);
}

}  // namespace

TMessage EncodeRequest(const TRequest& request) {
  TMessage m{};
  PutHeader(m, TKind::Request, request.Sequence);
  Put32(m, 12, request.Code);
  Put32(m, 16, request.In0);
  Put32(m, 20, request.In1);
  Put32(m, 24, request.HeldGeneration);
  return m;
}

TMessage EncodeReply(const TReply& reply) {
  TMessage m{};
  PutHeader(m, reply.Kind, reply.Sequence);
  Put32(m, 12, static_cast<std::uint32_t>(reply.Result));
  Put32(m, 16, reply.Status);
  Put32(m, 20, reply.Generation);
  Put32(m, 24, reply.BlockSize);
  Put32(m, 28, reply.Flags);
  return m;
}

TResult DecodeRequest(const unsigned char* bytes, std::size_t size, TRequest& request) {
  request = TRequest{};
  if (bytes == nullptr) return TResult::BadSize;
  if (size >= 12 && Get32(bytes, 0) == Magic) request.Sequence = Get32(bytes, 8);
  if (size != MessageSize) return TResult::BadSize;
  if (Get32(bytes, 0) != Magic) return TResult::BadMagic;
  if (Get16(bytes, 4) != Version) return TResult::BadVersion;
  if (Get16(bytes, 6) != static_cast<std::uint16_t>(TKind::Request)) return TResult::BadKind;
  if (Get32(bytes, 28) != 0) return TResult::BadReserved;
  request.Code = Get32(bytes, 12);
  request.In0 = Get32(bytes, 16);
  request.In1 = Get32(bytes, 20);
  request.HeldGeneration = Get32(bytes, 24);
  return TResult::Ok;
}

std::optional<TReply> DecodeReply(const unsigned char* bytes, std::size_t size) {
  if (bytes == nullptr || size != MessageSize) return std::nullopt;
  if (Get32(bytes, 0) != Magic || Get16(bytes, 4) != Version) return std::nullopt;
  const std::uint16_t kind = Get16(bytes, 6);
  if (kind != static_cast<std::uint16_t>(TKind::Reply) && kind != static_cast<std::uint16_t>(TKind::Hello) &&
      kind != static_cast<std::uint16_t>(TKind::Refused))
    return std::nullopt;
  const std::uint32_t result = Get32(bytes, 12);
  if (result > static_cast<std::uint32_t>(TResult::Full)) return std::nullopt;
  TReply reply;
  reply.Kind = static_cast<TKind>(kind);
  reply.Sequence = Get32(bytes, 8);
  reply.Result = static_cast<TResult>(result);
  reply.Status = Get32(bytes, 16);
  reply.Generation = Get32(bytes, 20);
  reply.BlockSize = Get32(bytes, 24);
  reply.Flags = Get32(bytes, 28);
  return reply;
}

const char* ResultName(TResult result) {
  switch (result) {
    case TResult::Ok: return "ok";
    case TResult::BadSize: return "bad size";
    case TResult::BadMagic: return "bad magic";
    case TResult::BadVersion: return "bad version";
    case TResult::BadKind: return "not a request";
    case TResult::UnknownCode: return "unknown control code";
    case TResult::BadReserved: return "reserved word not 0";
    case TResult::NoBlock: return "no block";
    case TResult::Refused: return "refused";
    case TResult::Full: return "too many clients";
  }
  return "unknown result";
}

std::string RefusalReason(const TReply& refusal) {
  if (refusal.Result == TResult::Full)
    return "it serves as many clients as it can (" + std::to_string(refusal.Status) +
           "): close some of them, then try again";
  return std::string("refused us (") + ResultName(refusal.Result) + ")";
}

}  // namespace Platform::Wire
