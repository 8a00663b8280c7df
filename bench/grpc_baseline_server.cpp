// The same Plugin service on the official gRPC C++ library: the server a C++ user would otherwise
// write, used only as the yardstick of the end-to-end benchmark. Its answers match the plugin's:
// pass-through verdicts, and for a recognised tool call one audit line on stderr under a mutex.
//
//   grpc_baseline_server --address 127.0.0.1:PORT [--api callback|sync]
//
// Ends on SIGINT, SIGTERM or the Stop call, with a graceful shutdown.
#include <google/protobuf/empty.pb.h>
#include <grpcpp/grpcpp.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/fd_writer.h"
#include "cmd/corvel-mcpd-plugin/audit_event.h"
#include "cmd/corvel-mcpd-plugin/audit_plugin.h"
#include "cmd/corvel-mcpd-plugin/request_tool.h"
#include "plugin.grpc.pb.h"
#include "rpc/server_options.h"

namespace {

namespace pb = mozilla::mcpd::plugins::v1;
using google::protobuf::Empty;

// A one-shot stop request, from a signal or from the Stop call.
class StopLatch {
 public:
  // May be called more than once and from several threads; calls after the first change nothing.
  // The flag is set under the lock so that a waiter between its check and its sleep cannot miss
  // the notification, which goes out after the lock is released so the woken thread need not queue
  // for it.
  void stop() {
    {
      const std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  // Returns at once if the stop came first. The predicate also sends the thread back to sleep
  // after a spurious wake-up.
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return stopped_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// The answers and the audit step, shared by both API flavours.
class Answers {
 public:
  explicit Answers(StopLatch& latch) : latch_(latch) {}

  // Passes the request's headers and body through unchanged. Handlers may run at the same time, so
  // the audit step takes the lock, while filling the response needs none.
  void handleRequest(const pb::HTTPRequest& request, pb::HTTPResponse& response) {
    // Headers, body and remote address are left out, so the tool is recognised from the method and
    // the URL fields alone.
    const protocol::HTTPRequest view{.method = request.method(),
                                     .url = request.url(),
                                     .path = request.path(),
                                     .request_uri = request.request_uri()};
    if (const std::string_view tool = plugin::requestTool(&view); !tool.empty()) {
      // Held across the write as well as the encoding: write() may need several requests for one
      // line, and without the lock another handler's line could land between them.
      const std::lock_guard lock(mu_);
      std::string line;
      lines_.encode(tool, line);
      (void)output_.write(line);
    }
    // Reached whether or not a line was written, and also when the write failed: auditing never
    // changes the verdict.
    response.set_continue_(true);
    *response.mutable_headers() = request.headers();
    response.set_body(request.body());
  }

  // Carries the status code over too, which handleRequest() leaves unset. It touches no shared
  // state, hence static and without the lock.
  static void handleResponse(const pb::HTTPResponse& request, pb::HTTPResponse& response) {
    response.set_status_code(request.status_code());
    *response.mutable_headers() = request.headers();
    response.set_body(request.body());
    response.set_continue_(true);
  }

  void metadata(pb::Metadata& answer) const {
    answer.set_name(std::string(plugin::kPluginName));
    answer.set_version(version_);
    answer.set_description(std::string(plugin::kPluginDescription));
  }

  static void capabilities(pb::Capabilities& answer) { answer.add_flows(pb::FLOW_REQUEST); }

  // Trips the latch and returns. The shutdown itself is left to the main thread, since it waits
  // for calls in progress, and the Stop call is one of them.
  void stop() { latch_.stop(); }

 private:
  StopLatch& latch_;
  // Must stay declared before lines_, which is built from it: members are initialised in the order
  // of their declaration.
  const std::string version_ = "v2.3.0";
  const plugin::ToolRequestLines lines_{version_};
  // Descriptor 2 is standard error. When it is a full pipe, write() waits for room with mu_ held,
  // so other handlers with a line to write wait too.
  base::FileDescriptorWriter output_{2};
  std::mutex mu_;
};

// Each handler does its work inline, on the thread gRPC calls it on, and finishes the call before
// returning.
class CallbackService final : public pb::Plugin::CallbackService {
 public:
  explicit CallbackService(Answers& answers) : answers_(answers) {}

  grpc::ServerUnaryReactor* Configure(grpc::CallbackServerContext* context, const pb::PluginConfig*,
                                      Empty*) override {
    return done(context);
  }
  grpc::ServerUnaryReactor* Stop(grpc::CallbackServerContext* context, const Empty*,
                                 Empty*) override {
    // The latch may wake the main thread before this call is finished; the grace period given to
    // Shutdown() leaves time for the reply.
    answers_.stop();
    return done(context);
  }
  grpc::ServerUnaryReactor* GetMetadata(grpc::CallbackServerContext* context, const Empty*,
                                        pb::Metadata* answer) override {
    answers_.metadata(*answer);
    return done(context);
  }
  grpc::ServerUnaryReactor* GetCapabilities(grpc::CallbackServerContext* context, const Empty*,
                                            pb::Capabilities* answer) override {
    Answers::capabilities(*answer);
    return done(context);
  }
  grpc::ServerUnaryReactor* CheckHealth(grpc::CallbackServerContext* context, const Empty*,
                                        Empty*) override {
    return done(context);
  }
  grpc::ServerUnaryReactor* CheckReady(grpc::CallbackServerContext* context, const Empty*,
                                       Empty*) override {
    return done(context);
  }
  grpc::ServerUnaryReactor* HandleRequest(grpc::CallbackServerContext* context,
                                          const pb::HTTPRequest* request,
                                          pb::HTTPResponse* answer) override {
    answers_.handleRequest(*request, *answer);
    return done(context);
  }
  grpc::ServerUnaryReactor* HandleResponse(grpc::CallbackServerContext* context,
                                           const pb::HTTPResponse* request,
                                           pb::HTTPResponse* answer) override {
    Answers::handleResponse(*request, *answer);
    return done(context);
  }

 private:
  // Ends the call with OK. The answer must be filled in before this, because Finish() lets gRPC
  // send it. The default reactor belongs to the context, so nobody here deletes it.
  static grpc::ServerUnaryReactor* done(grpc::CallbackServerContext* context) {
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  Answers& answers_;
};

// The same answers through the blocking API, where returning the status ends the call and gRPC
// then sends the answer.
class SyncService final : public pb::Plugin::Service {
 public:
  explicit SyncService(Answers& answers) : answers_(answers) {}

  grpc::Status Configure(grpc::ServerContext*, const pb::PluginConfig*, Empty*) override {
    return grpc::Status::OK;
  }
  grpc::Status Stop(grpc::ServerContext*, const Empty*, Empty*) override {
    answers_.stop();
    return grpc::Status::OK;
  }
  grpc::Status GetMetadata(grpc::ServerContext*, const Empty*, pb::Metadata* answer) override {
    answers_.metadata(*answer);
    return grpc::Status::OK;
  }
  grpc::Status GetCapabilities(grpc::ServerContext*, const Empty*,
                               pb::Capabilities* answer) override {
    Answers::capabilities(*answer);
    return grpc::Status::OK;
  }
  grpc::Status CheckHealth(grpc::ServerContext*, const Empty*, Empty*) override {
    return grpc::Status::OK;
  }
  grpc::Status CheckReady(grpc::ServerContext*, const Empty*, Empty*) override {
    return grpc::Status::OK;
  }
  grpc::Status HandleRequest(grpc::ServerContext*, const pb::HTTPRequest* request,
                             pb::HTTPResponse* answer) override {
    answers_.handleRequest(*request, *answer);
    return grpc::Status::OK;
  }
  grpc::Status HandleResponse(grpc::ServerContext*, const pb::HTTPResponse* request,
                              pb::HTTPResponse* answer) override {
    Answers::handleResponse(*request, *answer);
    return grpc::Status::OK;
  }

 private:
  Answers& answers_;
};

// Returns the exit status for a bad command line, 2, for main() to pass on; a failure to listen
// gives 1.
int usage() {
  std::fputs("usage: grpc_baseline_server --address HOST:PORT [--api callback|sync]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address;
  std::string api = "callback";
  // Takes flags and values in pairs. A last flag without a value is not looked at here: with
  // "--address X --api", argc is 4, the loop ends at i = 3, and the even argc leads to usage()
  // below.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--address") {
      address = argv[i + 1];
    } else if (flag == "--api") {
      api = argv[i + 1];
    } else {
      return usage();
    }
  }
  if (address.empty() || argc % 2 == 0 || (api != "callback" && api != "sync")) return usage();

  // Signals are taken by one thread with sigwait; every thread gRPC starts inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Has to come before the server is built and the waiter is started. In a thread that did not
  // block them, either signal would take its default action and end the process without a graceful
  // shutdown.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Declared in order of dependence: the answers refer to the latch, the services to the answers,
  // and the server made later uses a service. Destruction runs the other way, so nothing outlives
  // what it refers to.
  StopLatch latch;
  Answers answers(latch);
  CallbackService callbackService(answers);
  SyncService syncService(answers);

  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials());
  // The plugin's own limits, stated rather than left to the library's defaults, so that both
  // servers take and answer the same messages in the large-message runs.
  const rpc::ServerOptions limits;
  builder.SetMaxReceiveMessageSize(static_cast<int>(limits.maxReceiveMessageSize));
  builder.SetMaxSendMessageSize(static_cast<int>(limits.maxSendMessageSize));
  // Both objects exist, but one is registered, since they implement the same service under the
  // same method names.
  if (api == "callback") {
    builder.RegisterService(&callbackService);
  } else {
    builder.RegisterService(&syncService);
  }
  const std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  // Null when the server could not start, for instance because the port is taken. Returning here
  // is still simple, as the waiter thread does not exist yet.
  if (!server) {
    std::fputs("grpc_baseline_server: cannot listen\n", stderr);
    return 1;
  }

  // Takes one signal and ends. Which of the two it was makes no difference, so the number is not
  // looked at.
  std::thread signalWaiter([&] {
    int signal = 0;
    sigwait(&signals, &signal);
    latch.stop();
  });
  latch.wait();
  // New calls are refused from here on; those in progress get up to two seconds before they are
  // cancelled.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server->Wait();
  // A stop by the Stop call leaves the waiter blocked; a pending SIGTERM releases it.
  pthread_kill(signalWaiter.native_handle(), SIGTERM);
  // Joined on both paths, because destroying a joinable thread would terminate the process. If a
  // signal caused the stop, the waiter needs no release, and the extra SIGTERM does no harm while
  // it is blocked.
  signalWaiter.join();
  return 0;
}
