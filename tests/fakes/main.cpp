// quillory-fakes: the test fakes on their own, to try the model-driven routes without a real
// provider or user service. It serves, on 127.0.0.1 ports of the system's choosing that it prints,
//   - a scripted OpenAI-compatible provider: every chat request gets the same short reply (streamed
//     piece by piece when asked for), its model list holds "fake-model", embeddings are made from
//     the text's bytes;
//   - a user service that signs anyone in (any user name, any password) and accepts registration,
//     token refresh, sign-out, password change and feedback.
// It runs until interrupted (Ctrl-C) or terminated. A development aid only: nothing here is built
// into the server.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "support/fake_provider.h"
#include "support/fake_user_service.h"

namespace {

using testing_support::ChatScript;
using testing_support::FakeProvider;
using testing_support::FakeReply;
using testing_support::FakeUserService;
using testing_support::RecordedRequest;

FakeReply JSONReply(std::string body) {
  FakeReply r;
  r.body = std::move(body);
  return r;
}

void SignAnyoneIn(FakeUserService& svc) {
  auto tokens = std::make_shared<std::atomic<long long>>(0);
  auto token_answer = [tokens](const std::string& username) {
    std::string n = std::to_string(++*tokens);
    return JSONReply(FakeUserService::TokenAnswer("fake-access-" + n, "fake-refresh-" + n, 3600,
                                                  username.empty() ? "writer" : username, "u-1"));
  };
  svc.On("POST", "/api/v1/auth/login",
         [token_answer](const RecordedRequest& r) { return token_answer(r.JSONField("username")); });
  svc.On("POST", "/api/v1/auth/refresh", [token_answer](const RecordedRequest&) { return token_answer(""); });
  svc.On("POST", "/api/v1/auth/register", [](const RecordedRequest& r) {
    std::string name = r.JSONField("username");
    return JSONReply(R"({"code":0,"message":"ok","data":)" +
                     FakeUserService::UserJSON(name.empty() ? "writer" : name, "u-1") + "}");
  });
  const FakeReply ok = JSONReply(R"({"code":0,"message":"ok"})");
  svc.Reply("POST", "/api/v1/auth/logout", ok);
  svc.Reply("POST", "/api/v1/auth/change-password", ok);
  svc.Reply("POST", "/api/v1/feedback", ok);
  svc.Reply("GET", "/api/v1/updates/check", JSONReply(R"({"hasUpdate":false})"));
}

}  // namespace

int main() {
  // The fakes' threads inherit this mask, so the two signals reach only the wait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  FakeProvider provider;
  provider.SetDefault(ChatScript()
                          .Texts({"Hello", " from", " the", " fake", " provider", "."})
                          .Usage(12, 6, 18));
  provider.SetModels({"fake-model"});
  FakeUserService users;
  SignAnyoneIn(users);

  std::printf("fake provider:     %s (model \"fake-model\")\n", provider.BaseURL().c_str());
  std::printf("fake user service: %s (signs anyone in)\n", users.BaseURL().c_str());
  std::printf("Ctrl-C stops both.\n");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  std::printf("stopping\n");
  return 0;
}
