#include "http/ws_frame_gate.h"

namespace http {

namespace {

// The header's size once its first two bytes are known: the length's extension and the mask key.
size_t HeaderSize(const unsigned char* h) {
  size_t n = 2;
  const unsigned len7 = h[1] & 0x7f;
  if (len7 == 126) n += 2;
  if (len7 == 127) n += 8;
  if (h[1] & 0x80) n += 4;
  return n;
}

}  // namespace

bool WsFrameGate::Feed(std::string_view bytes) {
  while (!refused_ && !bytes.empty()) {
    if (payload_left_ > 0) {
      const size_t n = payload_left_ < bytes.size() ? static_cast<size_t>(payload_left_) : bytes.size();
      payload_left_ -= n;
      bytes.remove_prefix(n);
      continue;
    }
    header_[have_++] = static_cast<unsigned char>(bytes.front());
    bytes.remove_prefix(1);
    if (have_ < 2 || have_ < HeaderSize(header_)) continue;
    if (!OnHeader()) refused_ = true;
    have_ = 0;
  }
  return !refused_;
}

bool WsFrameGate::OnHeader() {
  const bool fin = header_[0] & 0x80;
  const unsigned opcode = header_[0] & 0x0f;
  uint64_t length = header_[1] & 0x7f;
  if (length == 126) {
    length = (uint64_t{header_[2]} << 8) | header_[3];
  } else if (length == 127) {
    length = 0;
    for (int i = 2; i < 10; ++i) length = (length << 8) | header_[i];
  }
  payload_left_ = length;
  // A control frame, between the frames of a message: the library itself refuses one longer than
  // 125 bytes from its header. A close frame's payload is empty or begins with a two-byte code.
  if (opcode == 0x8 && length == 1) {
    close_code_ = 1002;
    return false;
  }
  if (opcode & 0x08) return true;
  if (length > limit_) return false;
  // A text or binary frame begins a message, a continuation adds to it.
  message_ = opcode == 0 ? message_ + length : length;
  if (message_ > limit_) return false;
  if (fin) message_ = 0;
  return true;
}

}  // namespace http
