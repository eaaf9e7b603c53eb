/*
 * Runs one blocking HTTP exchange on libcurl and lets two call contexts end it early. PerformCurl
 * sets up an easy handle, drives it on a private multi handle, and tears both down before turning
 * curl's result into a Status. While it runs, the static callbacks pass the head and body to the
 * request's functions through a Watch on the stack. Another thread can cut the wait short through
 * a Waker, whose handle pointer is cleared under its mutex before the multi handle is freed.
 */
#include "ai/transport/curl_transfer.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>

#include "util/mutex.h"

namespace ai {

namespace {

// Both entry points call this before any other curl function; call_once makes concurrent first
// calls wait for the one initialisation.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Taken and let go by curl's callbacks around its own shared data (none of ours).
struct CurlShare::Locks {
  // One mutex per kind of shared data, indexed by curl_lock_data, so work on DNS entries does not
  // block work on connections.
  std::mutex mu[CURL_LOCK_DATA_LAST];
};

struct CurlShareAccess {
  // The access argument is ignored: shared and exclusive requests both take the mutex exclusively.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlShare::Locks*>(user)->mu[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlShare::Locks*>(user)->mu[data].unlock();
  }
};

util::Result<std::shared_ptr<CurlShare>> CurlShare::Make() {
  GlobalInit();
  std::shared_ptr<CurlShare> s(new CurlShare());
  // Allocated on the heap and before the options are set, because curl keeps the raw pointer
  // passed as CURLSHOPT_USERDATA.
  s->locks_ = std::make_unique<Locks>();
  CURLSH* sh = curl_share_init();
  if (!sh) return util::Fail("curl: cannot create a share handle");
  s->share_ = sh;
  curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &CurlShareAccess::Lock);
  curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &CurlShareAccess::Unlock);
  curl_share_setopt(sh, CURLSHOPT_USERDATA, s->locks_.get());
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  return s;
}

// The body runs before locks_ is destroyed, which matters because curl_share_cleanup still calls
// the lock callbacks. share_ is null when Make failed to get a handle.
CurlShare::~CurlShare() {
  if (share_) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

namespace {

struct Watch {
  const CurlRequest* req;
  const CallContext* ctx;
  const CallContext* stop;
  bool head_sent = false;
  bool refused = false;
  size_t received = 0;  // body bytes
  CURL* easy = nullptr;
};

// The view points into memory owned by the easy handle, so it must be used or copied before that
// handle is cleaned up.
std::string_view ContentType(CURL* easy) {
  char* type = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type) != CURLE_OK || !type) return {};
  return type;
}

// Returning a count other than len makes curl stop with CURLE_WRITE_ERROR. The refused flag lets
// PerformCurl tell a stop wished by on_body from a real write failure.
size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* w = static_cast<Watch*>(user);
  size_t len = size * n;
  w->received += len;
  if (!w->head_sent && w->req->on_head) {
    long code = 0;
    curl_easy_getinfo(w->easy, CURLINFO_RESPONSE_CODE, &code);
    w->head_sent = true;
    w->req->on_head(code, ContentType(w->easy));
  }
  if (w->req->on_body && !w->req->on_body(std::string_view(data, len))) {
    w->refused = true;
    return 0;
  }
  return len;
}

// curl passes one header line per call, and a blank line ends a head. Interim answers are skipped:
// after a 100 the blank line is ignored, and the blank line of the following 200 reports the head.
// head_sent keeps later trailers from reporting it again.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* w = static_cast<Watch*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if ((line == "\r\n" || line == "\n") && !w->head_sent) {
    long code = 0;
    curl_easy_getinfo(w->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      w->head_sent = true;
      if (w->req->on_head) w->req->on_head(code, ContentType(w->easy));
    }
  }
  return len;
}

// A non-zero return makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* w = static_cast<Watch*>(user);
  return (w->ctx->Done() || w->stop->Done()) ? 1 : 0;
}

// Wakes a multi handle's poll from another thread, as long as the handle lives.
struct Waker {
  explicit Waker(CURLM* m) : multi(m) {}
  util::Mutex mu;
  CURLM* multi GUARDED_BY(mu);
  void Wake() {
    // Held across the wakeup so that PerformCurl cannot clear and free the handle in the middle of
    // it.
    util::MutexLock lk(mu);
    if (multi) curl_multi_wakeup(multi);
  }
};

}  // namespace

// An HTTP error status still counts as success here, so callers must look at *status. It is
// written only once the transfer loop has ended, is 0 if no answer came, and may be passed as
// null.
util::Status PerformCurl(const CurlRequest& req, const CallContext& ctx, const CallContext& stop,
                         long* status) {
  GlobalInit();
  const auto start = std::chrono::steady_clock::now();
  if (ctx.Done()) return util::Fail(CallContextEnded(ctx, req.method, req.url, start, 0));
  if (stop.Done()) return util::Fail(kContextCanceled);

  CURL* h = curl_easy_init();
  if (!h) return util::Fail("curl: cannot create a handle");
  char errbuf[CURL_ERROR_SIZE] = {0};
  Watch w{&req, &ctx, &stop};
  w.easy = h;
  curl_slist* headers = nullptr;
  for (const auto& hd : req.headers) headers = curl_slist_append(headers, hd.c_str());

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for time-outs, which would be unsound in a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &w);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &w);
  // Progress reporting is off by default, and OnProgress would not be called without this.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &w);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (req.timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.share) curl_easy_setopt(h, CURLOPT_SHARE, static_cast<CURLSH*>(req.share->Handle()));
  if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // curl does not copy these bytes, so req.body must stay unchanged until the transfer ends. The
    // explicit size lets a body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  CURLM* m = curl_multi_init();
  curl_multi_add_handle(m, h);
  // Shared with both cancel callbacks, so the Waker itself outlives this call if a callback still
  // holds it.
  auto waker = std::make_shared<Waker>(m);
  CancelRegistration r1 = ctx.OnCancel([waker] { waker->Wake(); });
  CancelRegistration r2 = stop.OnCancel([waker] { waker->Wake(); });

  CURLcode rc = CURLE_OK;
  bool finished = false;
  bool cancelled = false;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      // Any code but CURLE_OK would do to reach the failure path; the text put in errbuf becomes
      // the reason reported.
      rc = CURLE_FAILED_INIT;
      snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      finished = true;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        rc = msg->data.result;
        finished = true;
      }
    }
    // Completion is tested before the contexts, so a transfer that finished just as a context
    // ended keeps its own result.
    if (finished || running == 0) break;
    if (ctx.Done() || stop.Done()) {
      cancelled = true;
      break;
    }
    curl_multi_poll(m, nullptr, 0, 100, nullptr);
  }
  r1.Reset();
  r2.Reset();
  {
    util::MutexLock lk(waker->mu);
    // From here a late Wake finds null and does nothing, so the multi handle can be freed below.
    waker->multi = nullptr;
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (status) *status = code;
  curl_multi_remove_handle(m, h);
  curl_multi_cleanup(m);
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);

  // A context's end outranks curl's own error, but not a finished transfer or a refused body. For
  // example, a curl time-out with ctx already done reports how ctx ended, while CURLE_OK with ctx
  // done still succeeds.
  if (cancelled || rc == CURLE_ABORTED_BY_CALLBACK ||
      (!w.refused && (ctx.Done() || stop.Done()) && rc != CURLE_OK)) {
    if (ctx.Done()) return util::Fail(CallContextEnded(ctx, req.method, req.url, start, w.received));
    return util::Fail(kContextCanceled);
  }
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && w.refused)) return {};
  std::string reason = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (rc == CURLE_OPERATION_TIMEDOUT) return util::Fail(TimedOut(req.method, req.url, reason));
  return util::Fail(fmt::format("{} \"{}\": {}", req.method == "POST" ? "Post" : "Get", req.url, reason));
}

}  // namespace ai
