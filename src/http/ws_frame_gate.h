#pragma once
// Follows the frames a websocket peer sends, header by header, before the websocket library reads
// them: the library makes room for a frame's whole payload as soon as it has read the frame's
// header, so a frame or a message that announces more than the connection's message limit is
// refused from its header, before its payload arrives and before anything is reserved for it.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http {

class WsFrameGate {
 public:
  explicit WsFrameGate(size_t max_message_bytes) : limit_(max_message_bytes) {}

  // Follows the next bytes from the peer; false from the header that announces a data frame, or
  // a data message (its frames added up), longer than the limit on, and for every later call.
  // Control frames are left to the library, which refuses one over 125 bytes from its header,
  // but for a close frame of one byte.
  bool Feed(std::string_view bytes);
  bool Refused() const { return refused_; }
  // The close code that answers the refused frame: 1009 (too big) or 1002 (protocol error).
  int CloseCode() const { return close_code_; }

 private:
  // Judges the frame whose header is complete in header_.
  bool OnHeader();

  size_t limit_;
  unsigned char header_[14] = {};
  size_t have_ = 0;            // header bytes gathered
  uint64_t payload_left_ = 0;  // of the current frame
  uint64_t message_ = 0;       // bytes announced so far by the data message being gathered
  bool refused_ = false;
  int close_code_ = 1009;
};

}  // namespace http
