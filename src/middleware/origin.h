#pragma once
// Which browser origins may talk to the back end. The back end serves one
// writer on one machine, so a page may use the API (and the websocket) only
// when it comes from the back end itself, from a loopback address, or from the
// desktop shell.
#include <string>
#include <string_view>

namespace middleware {

// True when a request carrying this Origin header value may be answered as a
// cross-origin request. `host` is the request's Host header value.
// Trusted: an empty origin (no browser page behind the request); "http://" or
// "https://" followed by the request's own host; any http(s) origin whose host
// is localhost, 127.0.0.1 or [::1], on any port; and the desktop shell's
// origins (SetTrustedOrigins). Nothing else: not "null", which any page can
// give a sandboxed frame, nor the schemes of extension and file pages.
bool IsTrustedOrigin(std::string_view origin, std::string_view host);

// The desktop shell's origins, from the setting QUILLORY_TRUSTED_ORIGINS: a
// comma-separated list of origins ("tauri://localhost", "app://quillory",
// "null", ...), blanks around each ignored, compared without regard to letter
// case. Set before serving; replaces the list set before.
void SetTrustedOrigins(std::string_view list);

// The Content-Security-Policy of the served pages, which lets only trusted pages frame them:
// "frame-ancestors" with 'self', the loopback http(s) origins on any port and the desktop shell's
// origins (SetTrustedOrigins), the same origins the origin check trusts. A shell origin without
// a host ("file://") is named by its scheme; "null" cannot be named and is left out.
std::string FrameAncestorsPolicy();

// The address the server listens on (the HOST setting), which a Host header may
// name besides the loopback names. Set before serving.
void SetServerAddress(std::string address);

// True when a Host header value names this machine: localhost, 127.0.0.1,
// [::1] or the server's own address, on any port. A page of another domain that
// resolves to a loopback address sends its own domain here.
bool IsLocalHost(std::string_view host);

}  // namespace middleware
