/*
 * Keeps a per-thread network mark and prepares header text and status lines for RESTinio's
 * answers.
 */
#include "http/restinio_glue.h"

namespace http {

namespace {
// Each thread has its own copy, so marking one leaves the others false and needs no lock.
thread_local bool t_network_thread = false;
}  // namespace

bool OnNetworkThread() { return t_network_thread; }
void MarkNetworkThread() { t_network_thread = true; }

std::string CleanHeaderText(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

restinio::http_status_line_t StatusLine(int status) {
  return restinio::http_status_line_t{restinio::http_status_code_t{static_cast<std::uint16_t>(status)},
                                      StatusText(status)};
}

}  // namespace http
