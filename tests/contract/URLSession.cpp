// What every implementation of URL loading promises (platform rows U1 to U12), held against the real session and the one that a
// test answers by hand.
//
// The rows that are about bytes, connections and certificates need a wire: their tests are named URLSessionOverTheWire and run on
// the real session only.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Exception.h"
#include "platform/linux/CurlURLSession.h"
#include "platform/linux/ThreadQueues.h"
#include "support/Event.h"
#include "support/RecordingUncaughtException.h"
#include "support/ScriptedURLSession.h"
#include "support/SteppedQueues.h"
#include "support/TlsTestServer.h"

namespace {

using platform::Data;
using platform::URL;
using platform::URLRequest;
using platform::URLSessionTask;
using test::TlsTestServer;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using Answer = TlsTestServer::Answer;
using State = URLSessionTask::State;
using TaskRef = std::shared_ptr<URLSessionTask>;

// What a completion handler was given, and how often it ran.
struct Outcome {
  std::optional<Data> data;
  platform::HTTPURLResponseRef response;
  std::optional<platform::Error> error;
  std::thread::id thread;
  std::atomic<int> calls{0};
  test::Event done;

  platform::URLSession::CompletionHandler handler() {
    return [this](std::optional<Data> body, platform::HTTPURLResponseRef head, std::optional<platform::Error> failure) {
      data = std::move(body);
      response = std::move(head);
      error = std::move(failure);
      thread = std::this_thread::get_id();
      ++calls;
      done.happen();
    };
  }
};

std::int64_t codeOf(const Outcome& outcome) { return outcome.error ? outcome.error->code() : 0; }

void expectFailure(const Outcome& outcome, std::int64_t code, const std::string& text) {
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->domain(), "NSURLErrorDomain");
  EXPECT_EQ(outcome.error->code(), code) << outcome.error->debugDescription();
  EXPECT_EQ(outcome.error->localizedDescription(), text);
  EXPECT_EQ(outcome.data, std::nullopt);
  EXPECT_EQ(outcome.response, nullptr);
  EXPECT_EQ(outcome.calls, 1);
}

void expectAnswer(const Outcome& outcome, std::int64_t status, std::string_view body) {
  EXPECT_FALSE(outcome.error.has_value()) << outcome.error->localizedDescription() << " " << outcome.error->debugDescription();
  EXPECT_EQ(platform::statusCode(outcome.response), status);
  ASSERT_TRUE(outcome.data.has_value());
  EXPECT_EQ(outcome.data->bytes(), body);
  EXPECT_EQ(outcome.calls, 1);
}

URLRequest requestTo(const std::string& url, std::string method = "GET", std::optional<std::string> body = std::nullopt) {
  URLRequest request(URL::URLWithString(url));
  request.setHTTPMethod(std::move(method));
  if (body) request.setHTTPBody(Data(*body));
  return request;
}

const bool kTrustIsSet = setenv("SSL_CERT_FILE", test::certificateAuthorityFile().c_str(), 1) == 0;

// ---- Rows that hold for both ------------------------------------------------------------------------------------------------

// A session, the one who answers it, and what makes its handlers run.
struct Subject {
  virtual ~Subject() = default;
  virtual platform::URLSession& session() = 0;
  virtual std::string url() = 0;
  /// What every request is answered with; absent: none is answered.
  virtual void setAnswer(std::optional<Answer> answer) = 0;
  /// True once that many requests have reached whoever answers.
  virtual bool waitForRequests(std::size_t count) = 0;
  /// Lets everything run until the event has happened.
  virtual bool runUntil(test::Event& event) = 0;

  std::shared_ptr<test::RecordingUncaughtException> uncaught = std::make_shared<test::RecordingUncaughtException>();
};

struct RealSubject : Subject {
  platform::URLSession& session() override { return *real; }
  std::string url() override { return server.url("/path"); }
  void setAnswer(std::optional<Answer> given) override {
    std::lock_guard lock(mutex);
    answer = std::move(given);
  }
  bool waitForRequests(std::size_t count) override { return server.waitForRequests(count); }
  bool runUntil(test::Event& event) override { return event.wait(); }

  void serve(TlsTestServer::Connection& connection) {
    while (connection.readRequest()) {
      std::optional<Answer> given;
      {
        std::lock_guard lock(mutex);
        given = answer;
      }
      if (!given) return connection.waitForClose();
      connection.send(*given);
    }
  }

  std::mutex mutex;
  std::optional<Answer> answer;
  TlsTestServer server{[this](TlsTestServer::Connection& connection) { serve(connection); }};
  platform::ThreadQueues queues{uncaught};
  std::shared_ptr<platform::URLSession> real = makeCurlURLSession(platform::CurlURLSessionOptions{}, queues);
};

struct ScriptedSubject : Subject {
  platform::URLSession& session() override { return scripted; }
  std::string url() override { return "https://api.example.com/path"; }
  void setAnswer(std::optional<Answer> given) override { answer = std::move(given); }
  bool waitForRequests(std::size_t count) override { return scripted.requests().size() >= count; }
  bool runUntil(test::Event& event) override {
    for (bool moved = true; moved;) {
      moved = false;
      for (const auto& task : answer ? scripted.pending() : decltype(scripted.pending())()) moved |= reply(*task);
      moved |= queues.runAll() > 0;
    }
    return event.happened();
  }

  bool reply(test::ScriptedURLSession::Task& task) {
    platform::HTTPHeaderFields fields;
    for (const auto& [name, value] : answer->fields) fields.addValueForField(value, name, ", ");
    return task.end(Data(answer->body), std::make_shared<platform::HTTPURLResponse>(*task.request().URL(), answer->status, fields),
                    std::nullopt);
  }

  std::optional<Answer> answer;
  test::SteppedQueues queues{uncaught};
  test::ScriptedURLSession scripted{queues};
};

struct Implementation {
  const char* name;
  std::unique_ptr<Subject> (*make)();
};

class URLSessionContract : public testing::TestWithParam<Implementation> {
 protected:
  platform::URLSession& session() { return subject_->session(); }

  TaskRef make(URLRequest request, Outcome& outcome) {
    return session().dataTaskWithRequestCompletionHandler(std::move(request), outcome.handler());
  }
  TaskRef make(Outcome& outcome) { return make(requestTo(subject_->url()), outcome); }

  void load(URLRequest request, Outcome& outcome) {
    const TaskRef task = make(std::move(request), outcome);
    task->resume();
    ASSERT_TRUE(subject_->runUntil(outcome.done));
    EXPECT_EQ(task->state(), State::kCompleted);
  }

  // One more task, after whose handler the serial queue has certainly run all that came before.
  void settle() {
    Outcome last;
    load(URLRequest(std::nullopt), last);
  }

  std::unique_ptr<Subject> subject_ = GetParam().make();
};

TEST_P(URLSessionContract, U2ATaskIsMadeSuspendedAndRunsFromResume) {
  subject_->setAnswer(Answer{200});
  Outcome outcome;
  const TaskRef task = make(outcome);
  EXPECT_EQ(task->state(), State::kSuspended);
  settle();
  EXPECT_EQ(task->state(), State::kSuspended);
  EXPECT_EQ(outcome.calls, 0);
  task->resume();
  ASSERT_TRUE(subject_->runUntil(outcome.done));
  EXPECT_EQ(task->state(), State::kCompleted);
  expectAnswer(outcome, 200, "");
}

TEST_P(URLSessionContract, U2ARunningTaskSaysSo) {
  subject_->setAnswer(std::nullopt);
  Outcome outcome;
  const TaskRef task = make(outcome);
  task->resume();
  EXPECT_EQ(task->state(), State::kRunning);
  task->cancel();
  ASSERT_TRUE(subject_->runUntil(outcome.done));
}

TEST_P(URLSessionContract, U2TheHandlerRunsExactlyOnceAlthoughTheTaskIsResumedTwice) {
  subject_->setAnswer(Answer{200});
  Outcome outcome;
  const TaskRef task = make(outcome);
  task->resume();
  task->resume();
  ASSERT_TRUE(subject_->runUntil(outcome.done));
  task->resume();
  settle();
  EXPECT_EQ(outcome.calls, 1);
}

TEST_P(URLSessionContract, U2TheHandlerIsNeverRunInsideResumeOrCancel) {
  Outcome refused;
  Outcome cancelled;
  std::atomic<bool> inside{false};
  std::atomic<bool> ranInside{false};
  const auto watching = [&, caller = std::this_thread::get_id()](Outcome& outcome) {
    return [&, caller, note = outcome.handler()](auto data, auto response, auto error) mutable {
      if (std::this_thread::get_id() == caller && inside) ranInside = true;
      note(std::move(data), std::move(response), std::move(error));
    };
  };
  const TaskRef first = session().dataTaskWithRequestCompletionHandler(URLRequest(std::nullopt), watching(refused));
  const TaskRef second = session().dataTaskWithRequestCompletionHandler(URLRequest(std::nullopt), watching(cancelled));
  inside = true;
  first->resume();
  second->cancel();
  inside = false;
  ASSERT_TRUE(subject_->runUntil(refused.done));
  ASSERT_TRUE(subject_->runUntil(cancelled.done));
  EXPECT_FALSE(ranInside);
}

TEST_P(URLSessionContract, U2HandlersRunOneAfterAnotherInTheOrderOfCompletion) {
  constexpr int kTasks = 50;
  std::vector<int> order;
  int running = 0;
  bool overlapped = false;
  std::vector<TaskRef> tasks;
  test::Event done;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(session().dataTaskWithRequestCompletionHandler(URLRequest(std::nullopt), [&, i](auto, auto, auto) {
      overlapped |= ++running != 1;
      order.push_back(i);
      --running;
      if (order.size() == kTasks) done.happen();
    }));
    tasks.back()->resume();
  }
  ASSERT_TRUE(subject_->runUntil(done));
  EXPECT_TRUE(std::ranges::is_sorted(order));
  EXPECT_FALSE(overlapped);
}

TEST_P(URLSessionContract, U2TheSessionKeepsAResumedTaskUntilItsHandlerHasRun) {
  subject_->setAnswer(Answer{200, {}, "kept"});
  Outcome outcome;
  make(outcome)->resume();
  ASSERT_TRUE(subject_->runUntil(outcome.done));
  expectAnswer(outcome, 200, "kept");
}

TEST_P(URLSessionContract, U2ATaskThatIsNeverResumedLetsItsHandlerGo) {
  auto held = std::make_shared<int>(1);
  const std::weak_ptr<int> watched = held;
  session().dataTaskWithRequestCompletionHandler(URLRequest(std::nullopt), [held = std::move(held)](auto, auto, auto) {});
  EXPECT_TRUE(watched.expired());
}

TEST_P(URLSessionContract, U2AHandlerIsLetGoOnceItHasRun) {
  auto held = std::make_shared<int>(1);
  const std::weak_ptr<int> watched = held;
  test::Event done;
  const TaskRef task = session().dataTaskWithRequestCompletionHandler(
      URLRequest(std::nullopt), [&done, held = std::move(held)](auto, auto, auto) { done.happen(); });
  task->resume();
  ASSERT_TRUE(subject_->runUntil(done));
  settle();
  EXPECT_TRUE(watched.expired()) << "although the task is still there";
}

TEST_P(URLSessionContract, TaskIdentifiersAreUniqueFromOne) {
  Outcome outcome;
  const TaskRef first = make(outcome);
  const TaskRef second = make(outcome);
  EXPECT_EQ(first->taskIdentifier(), 1u);
  EXPECT_EQ(second->taskIdentifier(), 2u);
}

TEST_P(URLSessionContract, U3AStatusOf400OrMoreIsNoError) {
  for (const int status : {200, 299, 400, 401, 404, 500, 503}) {
    subject_->setAnswer(Answer{status, {}, "said"});
    Outcome outcome;
    load(requestTo(subject_->url()), outcome);
    expectAnswer(outcome, status, "said");
  }
}

TEST_P(URLSessionContract, U3AnEmptyBodyIsEmptyDataAndNotAbsent) {
  for (const int status : {200, 204, 304, 500}) {
    subject_->setAnswer(Answer{status});
    Outcome outcome;
    load(requestTo(subject_->url()), outcome);
    expectAnswer(outcome, status, "");
  }
}

TEST_P(URLSessionContract, U3AnAbsentResponseHasStatusZeroAndNoFields) {
  Outcome outcome;
  load(URLRequest(std::nullopt), outcome);
  EXPECT_EQ(outcome.response, nullptr);
  EXPECT_EQ(platform::statusCode(outcome.response), 0);
  EXPECT_EQ(platform::headerField(outcome.response, "Date"), std::nullopt);
}

TEST_P(URLSessionContract, U7FieldsOfTheAnswerAreFoundInAnyCaseAndEqualNamesAreJoined) {
  subject_->setAnswer(Answer{200, {{"x-Value", "one"}, {"Other", "x"}, {"X-VALUE", "two"}}, ""});
  Outcome outcome;
  load(requestTo(subject_->url()), outcome);
  EXPECT_EQ(platform::headerField(outcome.response, "X-Value"), "one, two");
  EXPECT_EQ(platform::headerField(outcome.response, "oTHER"), "x");
  EXPECT_EQ(platform::headerField(outcome.response, "Oth"), std::nullopt);
}

TEST_P(URLSessionContract, TheResponseCarriesTheURL) {
  subject_->setAnswer(Answer{200});
  Outcome outcome;
  load(requestTo(subject_->url()), outcome);
  ASSERT_NE(outcome.response, nullptr);
  EXPECT_EQ(outcome.response->URL().absoluteString(), subject_->url());
}

TEST_P(URLSessionContract, U8ATaskWithoutAURLEndsWithUnsupportedURL) {
  Outcome outcome;
  load(requestTo("no url at all"), outcome);
  expectFailure(outcome, -1002, "unsupported URL");
}

TEST_P(URLSessionContract, U8AnUnknownSchemeAndNoSchemeEndWithUnsupportedURL) {
  for (const char* url : {"ftp://host.example/", "file:///etc/hosts", "about:blank", "/path", "//host.example/"}) {
    Outcome outcome;
    load(requestTo(url), outcome);
    expectFailure(outcome, -1002, "unsupported URL");
  }
}

TEST_P(URLSessionContract, U8AURLWithoutAHostIsABadURL) {
  Outcome outcome;
  load(requestTo("https:///path"), outcome);
  expectFailure(outcome, -1000, "bad URL");
}

TEST_P(URLSessionContract, U10PlainHTTPIsRefused) {
  Outcome outcome;
  load(requestTo("http://127.0.0.1/"), outcome);
  expectFailure(
      outcome, -1022,
      "The resource could not be loaded because the App Transport Security policy requires the use of a secure connection.");
}

TEST_P(URLSessionContract, AMethodThatCouldBreakOutOfTheRequestLineIsRefused) {
  for (const char* method : {"", "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET", "G T", "GET\n"}) {
    Outcome outcome;
    load(requestTo(subject_->url(), method), outcome);
    expectFailure(outcome, -1000, "bad URL");
  }
}

TEST_P(URLSessionContract, U11CancelBeforeResumeEndsWithOneCompletion) {
  Outcome outcome;
  const TaskRef task = make(outcome);
  task->cancel();
  task->cancel();
  ASSERT_TRUE(subject_->runUntil(outcome.done));
  task->resume();
  task->cancel();
  settle();
  expectFailure(outcome, -999, "cancelled");
  EXPECT_EQ(task->state(), State::kCompleted);
}

TEST_P(URLSessionContract, U11CancelWhileTheAnswerIsAwaitedEndsWithOneCompletion) {
  subject_->setAnswer(std::nullopt);
  Outcome outcome;
  const TaskRef task = make(outcome);
  task->resume();
  ASSERT_TRUE(subject_->waitForRequests(1));
  task->cancel();
  task->cancel();
  ASSERT_TRUE(subject_->runUntil(outcome.done));
  settle();
  expectFailure(outcome, -999, "cancelled");
  EXPECT_EQ(task->state(), State::kCompleted);
}

TEST_P(URLSessionContract, U11CancelRightAfterResumeEndsWithOneCompletion) {
  subject_->setAnswer(std::nullopt);
  for (int i = 0; i < 50; ++i) {
    Outcome outcome;
    const TaskRef task = make(outcome);
    task->resume();
    task->cancel();
    ASSERT_TRUE(subject_->runUntil(outcome.done));
    expectFailure(outcome, -999, "cancelled");
  }
}

TEST_P(URLSessionContract, U11CancelAfterTheEndChangesNothing) {
  subject_->setAnswer(Answer{200, {}, "whole"});
  Outcome outcome;
  const TaskRef task = make(outcome);
  task->resume();
  ASSERT_TRUE(subject_->runUntil(outcome.done));
  task->cancel();
  settle();
  expectAnswer(outcome, 200, "whole");
  EXPECT_EQ(task->state(), State::kCompleted);
}

TEST_P(URLSessionContract, U11AHandlerMayCancelItsOwnTaskAndStartOthers) {
  subject_->setAnswer(Answer{200});
  Outcome inner;
  TaskRef task;
  int calls = 0;
  task = session().dataTaskWithRequestCompletionHandler(URLRequest(std::nullopt), [&](auto, auto, auto) {
    ++calls;
    task->cancel();
    make(inner)->resume();
  });
  task->resume();
  ASSERT_TRUE(subject_->runUntil(inner.done));
  expectAnswer(inner, 200, "");
  EXPECT_EQ(calls, 1);
}

TEST_P(URLSessionContract, U11OfManyThreadsThatCancelAndResumeOneCompletionComesOut) {
  subject_->setAnswer(Answer{200});
  for (int round = 0; round < 20; ++round) {
    Outcome outcome;
    const TaskRef task = make(outcome);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&, i] {
        if (i % 2)
          task->cancel();
        else
          task->resume();
      });
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(subject_->runUntil(outcome.done));
    settle();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_THAT(codeOf(outcome), testing::AnyOf(-999, 0)) << "0: answered before the first cancel";
  }
}

TEST_P(URLSessionContract, AnAbsentHandlerRaisesInTheCompletionQueue) {
  const TaskRef task = session().dataTaskWithRequestCompletionHandler(URLRequest(std::nullopt), nullptr);
  task->resume();
  test::Event never;
  std::ignore = GetParam().name == std::string("Scripted") && subject_->runUntil(never);
  ASSERT_TRUE(subject_->uncaught->waitUntilDead());
  EXPECT_THAT(
      subject_->uncaught->descriptions(),
      ElementsAre("*** Terminating app due to uncaught exception 'NSInvalidArgumentException', reason: 'The completion handler "
                  "of a data task is absent'"));
}

TEST_P(URLSessionContract, Q2WhatLeavesAHandlerGoesToTheUncaughtExceptionService) {
  session()
      .dataTaskWithRequestCompletionHandler(URLRequest(std::nullopt),
                                            [](auto, auto, auto) { throw platform::Exception("NSRangeException", "too far"); })
      ->resume();
  test::Event never;
  std::ignore = GetParam().name == std::string("Scripted") && subject_->runUntil(never);
  ASSERT_TRUE(subject_->uncaught->waitUntilDead());
  EXPECT_THAT(subject_->uncaught->descriptions(),
              ElementsAre("*** Terminating app due to uncaught exception 'NSRangeException', reason: 'too far'"));
}

INSTANTIATE_TEST_SUITE_P(Implementations, URLSessionContract,
                         testing::Values(Implementation{"Curl", [] { return std::unique_ptr<Subject>(new RealSubject); }},
                                         Implementation{"Scripted", [] { return std::unique_ptr<Subject>(new ScriptedSubject); }}),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- Rows that need a wire: the real session only ---------------------------------------------------------------------------

class URLSessionOverTheWire : public testing::Test {
 protected:
  using Options = platform::CurlURLSessionOptions;

  platform::URLSession& session() {
    if (!session_) session_ = makeCurlURLSession(options_, *queues_);
    return *session_;
  }

  TaskRef start(URLRequest request, Outcome& outcome) {
    TaskRef task = session().dataTaskWithRequestCompletionHandler(std::move(request), outcome.handler());
    task->resume();
    return task;
  }

  void load(URLRequest request, Outcome& outcome) {
    start(std::move(request), outcome);
    ASSERT_TRUE(outcome.done.wait());
  }

  // The answer to a plain GET.
  void load(const TlsTestServer& server, Outcome& outcome, const char* target = "/") {
    load(requestTo(server.url(target)), outcome);
  }

  std::shared_ptr<test::RecordingUncaughtException> uncaught_ = std::make_shared<test::RecordingUncaughtException>();
  std::unique_ptr<platform::ThreadQueues> queues_ = std::make_unique<platform::ThreadQueues>(uncaught_);
  Options options_;
  std::shared_ptr<platform::URLSession> session_;
};

// Lets some time pass for a server that is to be slow; nothing is expected to happen meanwhile.
void letPass(std::chrono::milliseconds time) {
  test::Event never;
  std::ignore = never.wait(time);
}

TlsTestServer::Script closingUnanswered() {
  return [](TlsTestServer::Connection& connection) { std::ignore = connection.readRequest(); };
}

TlsTestServer::Script sending(std::string bytes) {
  return [bytes = std::move(bytes)](TlsTestServer::Connection& connection) {
    if (connection.readRequest()) connection.send(bytes);
  };
}

TEST_F(URLSessionOverTheWire, U1WithoutProgressTheRequestTimesOut) {
  options_.requestTimeout = std::chrono::milliseconds(200);
  TlsTestServer server([](TlsTestServer::Connection& connection) {
    std::ignore = connection.readRequest();
    connection.waitForClose();
  });
  Outcome outcome;
  load(server, outcome);
  expectFailure(outcome, -1001, "The request timed out.");
}

TEST_F(URLSessionOverTheWire, U1AStalledHandshakeTimesOut) {
  options_.requestTimeout = std::chrono::milliseconds(200);
  TlsTestServer server(TlsTestServer::answering(Answer{}), {.handshake = TlsTestServer::Handshake::kStall});
  Outcome outcome;
  load(server, outcome);
  expectFailure(outcome, -1001, "The request timed out.");
}

TEST_F(URLSessionOverTheWire, U1AnAnswerThatStopsInTheMiddleTimesOut) {
  options_.requestTimeout = std::chrono::milliseconds(200);
  TlsTestServer server([](TlsTestServer::Connection& connection) {
    std::ignore = connection.readRequest();
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf");
    connection.waitForClose();
  });
  Outcome outcome;
  load(server, outcome);
  expectFailure(outcome, -1001, "The request timed out.");
}

TEST_F(URLSessionOverTheWire, U1ProgressPutsTheTimeOutOff) {
  options_.requestTimeout = std::chrono::milliseconds(1000);
  constexpr int kPieces = 15;
  TlsTestServer server([](TlsTestServer::Connection& connection) {
    std::ignore = connection.readRequest();
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kPieces) + "\r\n\r\n");
    for (int i = 0; i < kPieces; ++i) {
      letPass(std::chrono::milliseconds(100));
      connection.send("x");
    }
  });
  Outcome outcome;
  load(server, outcome);
  expectAnswer(outcome, 200, std::string(kPieces, 'x'));
}

TEST_F(URLSessionOverTheWire, U1AnAnswerThatOnlyDripsEndsWithTheWholeResourcesTime) {
  options_.resourceTimeout = std::chrono::milliseconds(400);
  TlsTestServer server([](TlsTestServer::Connection& connection) {
    std::ignore = connection.readRequest();
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
    while (connection.send("x")) letPass(std::chrono::milliseconds(20));
  });
  Outcome outcome;
  load(server, outcome);
  expectFailure(outcome, -1001, "The request timed out.");
}

TEST_F(URLSessionOverTheWire, U1AConnectionServesMoreThanOneRequest) {
  TlsTestServer server(TlsTestServer::answering(Answer{200, {}, "x"}));
  for (int i = 0; i < 5; ++i) {
    Outcome outcome;
    load(server, outcome);
    expectAnswer(outcome, 200, "x");
  }
  EXPECT_EQ(server.requests().size(), 5u);
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(URLSessionOverTheWire, U1SixConnectionsToAHostAndTheRestInTurn) {
  constexpr std::size_t kTasks = 20;
  test::Event sixAreBusy;
  test::Event release;
  std::atomic<int> busy{0};
  std::atomic<int> most{0};
  TlsTestServer server(TlsTestServer::answering([&](const auto&) {
    int seen = most;
    for (const int now = ++busy; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    if (most >= 6) sixAreBusy.happen();
    std::ignore = release.wait();
    --busy;
    return Answer{200};
  }));
  std::array<Outcome, kTasks> outcomes;
  for (Outcome& outcome : outcomes) start(requestTo(server.url()), outcome);
  ASSERT_TRUE(sixAreBusy.wait());
  release.happen();
  for (Outcome& outcome : outcomes) {
    ASSERT_TRUE(outcome.done.wait());
    expectAnswer(outcome, 200, "");
  }
  EXPECT_EQ(most, 6);
  EXPECT_EQ(server.connections(), 6u);
  EXPECT_EQ(server.requests().size(), kTasks);
}

TEST_F(URLSessionOverTheWire, U1WaitingForAConnectionIsNoLackOfProgress) {
  options_.requestTimeout = std::chrono::milliseconds(1500);
  TlsTestServer server(TlsTestServer::answering([](const auto&) {
    letPass(std::chrono::milliseconds(400));
    return Answer{200};
  }));
  std::array<Outcome, 30> outcomes;
  for (Outcome& outcome : outcomes) start(requestTo(server.url()), outcome);
  for (Outcome& outcome : outcomes) {
    ASSERT_TRUE(outcome.done.wait());
    expectAnswer(outcome, 200, "");
  }
}

TEST_F(URLSessionOverTheWire, U1ATaskThatWaitsForAConnectionCanBeCancelledAndIsNeverSent) {
  test::Event release;
  TlsTestServer server(TlsTestServer::answering([&](const auto&) {
    std::ignore = release.wait();
    return Answer{200};
  }));
  std::array<Outcome, 6> busy;
  for (Outcome& outcome : busy) start(requestTo(server.url("/busy")), outcome);
  ASSERT_TRUE(server.waitForRequests(6));
  Outcome waiting;
  start(requestTo(server.url("/waiting")), waiting)->cancel();
  ASSERT_TRUE(waiting.done.wait());
  expectFailure(waiting, -999, "cancelled");
  release.happen();
  for (Outcome& outcome : busy) ASSERT_TRUE(outcome.done.wait());
  for (const auto& request : server.requests()) EXPECT_EQ(request.target, "/busy");
}

TEST_F(URLSessionOverTheWire, U1CookiesComeBack) {
  TlsTestServer server(TlsTestServer::answering(
      [](const auto& request) { return Answer{200, {{"Set-Cookie", "seen=" + request.target.substr(1) + "; Secure"}}, ""}; }));
  Outcome first;
  load(server, first, "/one");
  URLRequest request = requestTo(server.url("/two"));
  request.setValueForHTTPHeaderField("own=1", "Cookie");
  Outcome second;
  load(std::move(request), second);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].field("Cookie"), std::nullopt);
  EXPECT_EQ(requests[1].field("Cookie"), "seen=one; own=1");
}

TEST_F(URLSessionOverTheWire, U1TheCookiesOfASessionAreItsOwn) {
  TlsTestServer server(TlsTestServer::answering(Answer{200, {{"Set-Cookie", "seen=1"}}, ""}));
  Outcome first;
  load(server, first);
  session_.reset();
  Outcome second;
  load(server, second);
  EXPECT_EQ(server.requests().at(1).field("Cookie"), std::nullopt);
}

// 100000 zeros.
const std::string kGzippedZeros = [] {
  constexpr unsigned char kBytes[] = {
      0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xed, 0xc1, 0x31, 0x01, 0x00, 0x00, 0x00, 0xc2, 0xa0,
      0xf5, 0x4f, 0x6d, 0x0d, 0x0f, 0xa0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x57, 0x03, 0x7d, 0x95, 0x11, 0xd4, 0xa0, 0x86, 0x01, 0x00,
  };
  return std::string(reinterpret_cast<const char*>(kBytes), sizeof kBytes);
}();

TEST_F(URLSessionOverTheWire, U1GzipIsDecoded) {
  TlsTestServer server(TlsTestServer::answering(Answer{200, {{"Content-Encoding", "gzip"}}, kGzippedZeros}));
  Outcome outcome;
  load(server, outcome);
  expectAnswer(outcome, 200, std::string(100000, '\0'));
  EXPECT_EQ(server.requests().at(0).field("Accept-Encoding"), "gzip, deflate");
}

TEST_F(URLSessionOverTheWire, U1BrokenGzipIsAnErrorWithTheGenericText) {
  TlsTestServer server(TlsTestServer::answering(Answer{200, {{"Content-Encoding", "gzip"}}, "this is not gzip at all"}));
  Outcome outcome;
  load(server, outcome);
  expectFailure(outcome, -1016, "The operation couldn’t be completed. (NSURLErrorDomain error -1016.)");
}

TEST_F(URLSessionOverTheWire, U2MakingASessionAndATaskStartsNoThread) {
  const auto threads = [] {
    const std::filesystem::directory_iterator all("/proc/self/task");
    return std::distance(begin(all), end(all));
  };
  const auto before = threads();
  Outcome outcome;
  const TaskRef task = session().dataTaskWithRequestCompletionHandler(requestTo("https://127.0.0.1/"), outcome.handler());
  EXPECT_EQ(threads(), before);
}

TEST_F(URLSessionOverTheWire, U2TheHandlerRunsNeitherOnTheCallersThreadNorOnTheMainQueues) {
  std::thread::id mainQueue;
  test::Event known;
  queues_->mainQueue()->async([&] {
    mainQueue = std::this_thread::get_id();
    known.happen();
  });
  ASSERT_TRUE(known.wait());
  TlsTestServer server(TlsTestServer::answering(Answer{}));
  Outcome outcome;
  load(server, outcome);
  EXPECT_NE(outcome.thread, std::this_thread::get_id());
  EXPECT_NE(outcome.thread, mainQueue);
}

// ---- U6

TEST_F(URLSessionOverTheWire, U6AGETIsItsOwnFieldsAndThreeMore) {
  TlsTestServer server(TlsTestServer::answering(Answer{}));
  URLRequest request = requestTo("https://127.0.0.1:" + std::to_string(server.port()) + "/a/../b%20c/.?q=%2f&x#fragment");
  request.setValueForHTTPHeaderField("one", "X-One");
  request.setValueForHTTPHeaderField("", "X-Empty");
  Outcome outcome;
  load(std::move(request), outcome);
  EXPECT_EQ(server.requests().at(0).head, "GET /a/../b%20c/.?q=%2f&x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                              "\r\nAccept-Encoding: gzip, deflate\r\nX-One: one\r\nX-Empty:\r\n\r\n");
}

TEST_F(URLSessionOverTheWire, U6APOSTHasTheLengthOfItsBodyAndNoFieldsOfTheLibrarys) {
  TlsTestServer server(TlsTestServer::answering(Answer{}));
  for (const std::string& body : {std::string(), std::string("{}"), std::string(300'000, 'x'), std::string("nul\0inside", 10)}) {
    Outcome outcome;
    load(requestTo(server.url("/events"), "POST", body), outcome);
    const TlsTestServer::Request sent = server.requests().back();
    EXPECT_EQ(sent.head, "POST /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                             "\r\nAccept-Encoding: gzip, deflate\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    EXPECT_EQ(sent.body, body);
  }
}

TEST_F(URLSessionOverTheWire, U6EveryMethodGoesOutAsItIs) {
  TlsTestServer server(TlsTestServer::answering(
      [](const auto& request) { return request.method == "HEAD" ? Answer{200, {{"Content-Length", "1000"}}, ""} : Answer{200}; }));
  struct Case {
    const char* method;
    std::optional<std::string> body;
    std::optional<std::string> length;
  };
  for (const auto& [method, body, length] :
       {Case{"HEAD", {}, {}}, Case{"DELETE", {}, {}}, Case{"PUT", {}, "0"}, Case{"POST", {}, "0"}, Case{"PATCH", "p", "1"},
        Case{"DELETE", "d", "1"}, Case{"GET", "g", "1"}}) {
    Outcome outcome;
    load(requestTo(server.url(), method, body), outcome);
    expectAnswer(outcome, 200, "");
    const TlsTestServer::Request sent = server.requests().back();
    EXPECT_EQ(sent.method, method);
    EXPECT_EQ(sent.field("Content-Length"), length) << method;
    EXPECT_EQ(sent.body, body.value_or("")) << method;
  }
}

TEST_F(URLSessionOverTheWire, U6TheRequestsOwnFieldsReplaceTheLibrarys) {
  TlsTestServer server(TlsTestServer::answering(Answer{}));
  URLRequest request = requestTo(server.url(), "POST", "{}");
  for (const auto& [name, value] :
       {std::pair{"content-type", "application/json"}, {"accept", "text/plain"}, {"User-Agent", "app/1"}})
    request.setValueForHTTPHeaderField(value, name);
  Outcome outcome;
  load(std::move(request), outcome);
  EXPECT_THAT(server.requests().at(0).head,
              HasSubstr("\r\ncontent-type: application/json\r\naccept: text/plain\r\nUser-Agent: app/1\r\n"));
}

TEST_F(URLSessionOverTheWire, U5TheFramingIsAlwaysThatOfTheBodyReallySent) {
  TlsTestServer server(TlsTestServer::answering(Answer{}));
  URLRequest request = requestTo(server.url(), "POST", "four");
  request.setValueForHTTPHeaderField("400", "Content-Length");
  request.setValueForHTTPHeaderField("chunked", "Transfer-Encoding");
  request.setValueForHTTPHeaderField("other.example", "Host");
  Outcome outcome;
  load(std::move(request), outcome);
  const TlsTestServer::Request sent = server.requests().at(0);
  EXPECT_EQ(sent.fields, (TlsTestServer::Fields{{"Host", "127.0.0.1:" + std::to_string(server.port())},
                                                {"Accept-Encoding", "gzip, deflate"},
                                                {"Content-Length", "4"}}));
  EXPECT_EQ(sent.body, "four");
}

TEST_F(URLSessionOverTheWire, U6AValueWithALineEndNeverReachesTheWire) {
  TlsTestServer server(TlsTestServer::answering(Answer{}));
  URLRequest request = requestTo(server.url());
  request.setValueForHTTPHeaderField("good", "X-Value");
  request.setValueForHTTPHeaderField("bad\r\nX-Injected: 1", "X-Value");
  request.addValueForHTTPHeaderField("bad\nX-Injected: 1", "X-Value");
  request.setValueForHTTPHeaderField(std::string("nul\0", 4), "X-Value");
  Outcome outcome;
  load(std::move(request), outcome);
  EXPECT_EQ(server.requests().at(0).field("X-Value"), "good");
  EXPECT_EQ(server.requests().at(0).field("X-Injected"), std::nullopt);
}

TEST_F(URLSessionOverTheWire, U6UserNameAndPasswordOfAURLMakeNoField) {
  TlsTestServer server(TlsTestServer::answering(Answer{}));
  Outcome outcome;
  load(requestTo("https://user:password@127.0.0.1:" + std::to_string(server.port()) + "?q"), outcome);
  EXPECT_EQ(server.requests().at(0).head,
            "GET /?q HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\nAccept-Encoding: gzip, deflate\r\n\r\n");
}

// ---- U4, U5: redirects

struct RedirectCase {
  int status;
  const char* method;
  const char* expectedMethod;
  bool keepsBody;
};

class RedirectOverTheWire : public URLSessionOverTheWire, public testing::WithParamInterface<RedirectCase> {};

TEST_P(RedirectOverTheWire, U4U5MethodBodyAndFieldsAfterARedirect) {
  const auto& [status, method, expectedMethod, keepsBody] = GetParam();
  TlsTestServer server(TlsTestServer::answering([moved = status](const auto& request) {
    return request.target == "/from" ? Answer{moved, {{"Location", "/to?x"}, {"X-First", "1"}}, "moved"}
                                     : Answer{200, {{"X-Last", "1"}}, "arrived"};
  }));
  const bool hasBody = std::string_view(method) != "GET" && std::string_view(method) != "HEAD";
  URLRequest request = requestTo(server.url("/from"), method, hasBody ? std::optional("body") : std::nullopt);
  request.setValueForHTTPHeaderField("Hawk id=\"1\"", "Authorization");
  request.setValueForHTTPHeaderField("text/x-test", "Content-Type");
  request.setValueForHTTPHeaderField("kept", "X-Other");
  Outcome outcome;
  load(std::move(request), outcome);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, method);
  EXPECT_EQ(requests[0].field("Authorization"), "Hawk id=\"1\"");
  EXPECT_EQ(requests[1].method, expectedMethod);
  EXPECT_EQ(requests[1].target, "/to?x");
  EXPECT_EQ(requests[1].body, keepsBody ? "body" : "");
  EXPECT_EQ(requests[1].field("Content-Length"), keepsBody ? std::optional<std::string>("4") : std::nullopt);
  EXPECT_EQ(requests[1].field("Authorization"), std::nullopt);
  EXPECT_EQ(requests[1].field("X-Other"), "kept");
  const bool dropped = hasBody && !keepsBody;
  EXPECT_EQ(requests[1].field("Content-Type"), dropped ? std::nullopt : std::optional<std::string>("text/x-test"));

  expectAnswer(outcome, 200, std::string_view(method) == "HEAD" ? "" : "arrived");
  EXPECT_EQ(outcome.response->URL().absoluteString(), server.url("/to?x"));
  EXPECT_EQ(platform::headerField(outcome.response, "X-Last"), "1");
  EXPECT_EQ(platform::headerField(outcome.response, "X-First"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Matrix, RedirectOverTheWire,
                         testing::Values(RedirectCase{301, "POST", "GET", false}, RedirectCase{302, "POST", "GET", false},
                                         RedirectCase{303, "POST", "GET", false}, RedirectCase{307, "POST", "POST", true},
                                         RedirectCase{308, "POST", "POST", true}, RedirectCase{301, "GET", "GET", false},
                                         RedirectCase{302, "GET", "GET", false}, RedirectCase{303, "GET", "GET", false},
                                         RedirectCase{307, "GET", "GET", false}, RedirectCase{308, "GET", "GET", false},
                                         RedirectCase{301, "PUT", "PUT", true}, RedirectCase{303, "PUT", "GET", false},
                                         RedirectCase{302, "HEAD", "HEAD", false}, RedirectCase{303, "HEAD", "HEAD", false}),
                         [](const auto& test) { return std::to_string(test.param.status) + test.param.method; });

TEST_F(URLSessionOverTheWire, U4TwentyRedirectsAreFollowedAndNotOneMore) {
  TlsTestServer server(TlsTestServer::answering([](const auto& request) {
    const int left = std::stoi(request.target.substr(1));
    return left == 0 ? Answer{200, {}, "arrived"} : Answer{302, {{"Location", std::to_string(left - 1)}}, ""};
  }));
  Outcome twenty;
  load(server, twenty, "/20");
  expectAnswer(twenty, 200, "arrived");
  EXPECT_EQ(server.requests().size(), 21u);
  Outcome more;
  load(server, more, "/21");
  expectFailure(more, -1007, "too many HTTP redirects");
  EXPECT_EQ(server.requests().size(), 42u);
}

TEST_F(URLSessionOverTheWire, U4WhatIsNoRedirectIsHandedOver) {
  struct Case {
    int status;
    TlsTestServer::Fields fields;
  };
  for (const auto& [status, fields] :
       {Case{300, {{"Location", "/to"}}}, Case{304, {{"Location", "/to"}}}, Case{305, {{"Location", "/to"}}}, Case{302, {}},
        Case{302, {{"Location", ""}}}, Case{302, {{"Location", "https://no url/"}}}, Case{302, {{"Location", "https://h:99999/"}}},
        Case{302, {{"Location", "/a"}, {"Location", "/b"}}}, Case{201, {{"Location", "/to"}}}, Case{400, {{"Location", "/to"}}}}) {
    TlsTestServer server(TlsTestServer::answering(Answer{status, fields, status == 304 ? "" : "as it is"}));
    Outcome outcome;
    load(server, outcome, "/from");
    expectAnswer(outcome, status, status == 304 ? "" : "as it is");
    EXPECT_EQ(server.requests().size(), 1u) << status;
  }
}

TEST_F(URLSessionOverTheWire, U4ARedirectToAnythingButHTTPSIsRefused) {
  for (const char* location : {"http://127.0.0.1/", "HTTP://127.0.0.1/", "ftp://127.0.0.1/", "file:///etc/passwd", "data:,x"}) {
    TlsTestServer server(TlsTestServer::answering(Answer{302, {{"Location", location}}, ""}));
    Outcome outcome;
    load(server, outcome);
    expectFailure(
        outcome, -1022,
        "The resource could not be loaded because the App Transport Security policy requires the use of a secure connection.");
  }
}

TEST_F(URLSessionOverTheWire, U5AuthorizationDoesNotReachAnotherServer) {
  TlsTestServer target(TlsTestServer::answering(Answer{200, {}, "arrived"}));
  TlsTestServer server(TlsTestServer::answering(Answer{307, {{"Location", target.url("/to")}}, ""}));
  URLRequest request = requestTo(server.url(), "POST", "body");
  request.setValueForHTTPHeaderField("secret", "Authorization");
  Outcome outcome;
  load(std::move(request), outcome);
  expectAnswer(outcome, 200, "arrived");
  EXPECT_EQ(target.requests().at(0).field("Authorization"), std::nullopt);
  EXPECT_EQ(target.requests().at(0).body, "body");
}

TEST_F(URLSessionOverTheWire, U4UserNameAndPasswordOfALocationMakeNoField) {
  TlsTestServer target(TlsTestServer::answering(Answer{}));
  const std::string location = "https://user:password@127.0.0.1:" + std::to_string(target.port()) + "/";
  TlsTestServer server(TlsTestServer::answering(Answer{302, {{"Location", location}}, ""}));
  Outcome outcome;
  load(server, outcome);
  EXPECT_EQ(target.requests().at(0).field("Authorization"), std::nullopt);
}

TEST_F(URLSessionOverTheWire, U11CancelDuringARedirectEndsWithOneCompletion) {
  TlsTestServer server([](TlsTestServer::Connection& connection) {
    const auto request = connection.readRequest();
    connection.send(Answer{302, {{"Location", "/to"}}, ""});
    std::ignore = connection.readRequest();
    connection.waitForClose();
  });
  Outcome outcome;
  const TaskRef task = start(requestTo(server.url("/from")), outcome);
  ASSERT_TRUE(server.waitForRequests(2));
  task->cancel();
  ASSERT_TRUE(outcome.done.wait());
  expectFailure(outcome, -999, "cancelled");
}

// ---- U7: the answer's head

TEST_F(URLSessionOverTheWire, U7OnlyTheFinalAnswersFieldsAreGiven) {
  TlsTestServer server(
      sending("HTTP/1.1 103 Early Hints\r\nX-Early: 1\r\nX-Both: early\r\n\r\nHTTP/1.1 200 OK\r\nX-Both: late\r\n"
              "Transfer-Encoding: chunked\r\nX-Folded: a\r\n  b\r\n\r\n5\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n"));
  Outcome outcome;
  load(server, outcome);
  expectAnswer(outcome, 200, "hello");
  EXPECT_EQ(platform::headerField(outcome.response, "X-Both"), "late");
  EXPECT_EQ(platform::headerField(outcome.response, "X-Folded"), "a b");
  EXPECT_EQ(platform::headerField(outcome.response, "X-Early"), std::nullopt);
  EXPECT_EQ(platform::headerField(outcome.response, "X-Trailer"), std::nullopt);
}

TEST_F(URLSessionOverTheWire, AnAnswerThatIsNoHTTPIsAnError) {
  TlsTestServer server(sending("220 mail.example ESMTP\r\n\r\n"));
  Outcome outcome;
  load(server, outcome);
  expectFailure(outcome, -1017, "The operation couldn’t be completed. (NSURLErrorDomain error -1017.)");
}

// ---- U8, U10: failures

constexpr const char* kLost = "The network connection was lost.";
constexpr const char* kUntrusted =
    "The certificate for this server is invalid. You might be connecting to a server that is pretending to be “127.0.0.1” which "
    "could "
    "put your confidential information at risk.";
constexpr const char* kInsecure = "An SSL error has occurred and a secure connection to the server cannot be made.";

TEST_F(URLSessionOverTheWire, U8AHostThatDoesNotExist) {
  Outcome outcome;
  load(requestTo("https://does-not-exist.invalid/"), outcome);
  expectFailure(outcome, -1003, "A server with the specified hostname could not be found.");
}

TEST_F(URLSessionOverTheWire, U8NobodyListens) {
  const std::string url = TlsTestServer(TlsTestServer::answering(Answer{})).url();
  Outcome outcome;
  load(requestTo(url), outcome);
  expectFailure(outcome, -1004, "Could not connect to the server.");
}

TEST_F(URLSessionOverTheWire, U8AConnectionThatBreaksIsLost) {
  const std::string half = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf";
  const std::vector<TlsTestServer::Script> scripts{
      closingUnanswered(),
      [](TlsTestServer::Connection& connection) {
        std::ignore = connection.readRequest();
        connection.drop();
      },
      [](TlsTestServer::Connection& connection) {
        std::ignore = connection.readRequest();
        connection.reset();
      },
      sending(half),
      sending("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"),
      [half](TlsTestServer::Connection& connection) {
        std::ignore = connection.readRequest();
        connection.send(half);
        connection.reset();
      },
  };
  for (const auto& script : scripts) {
    TlsTestServer server(script);
    Outcome outcome;
    load(server, outcome);
    expectFailure(outcome, -1005, kLost);
  }
}

TEST_F(URLSessionOverTheWire, U10AnUnknownAuthorityIsRefused) {
  TlsTestServer server(TlsTestServer::answering(Answer{}), {.certificate = TlsTestServer::Certificate::kUnknownAuthority});
  Outcome outcome;
  load(server, outcome);
  expectFailure(outcome, -1202, kUntrusted);
  EXPECT_THAT(server.requests(), IsEmpty());
}

TEST_F(URLSessionOverTheWire, U10AWrongHostNameIsRefused) {
  TlsTestServer server(TlsTestServer::answering(Answer{}), {.certificate = TlsTestServer::Certificate::kWrongHost});
  Outcome outcome;
  load(server, outcome);
  expectFailure(outcome, -1202, kUntrusted);
  EXPECT_THAT(server.requests(), IsEmpty());
}

TEST_F(URLSessionOverTheWire, U8ACertificateOutOfItsDatesIsRefused) {
  for (const auto certificate : {TlsTestServer::Certificate::kExpired, TlsTestServer::Certificate::kNotYetValid}) {
    TlsTestServer server(TlsTestServer::answering(Answer{}), {.certificate = certificate});
    Outcome outcome;
    load(server, outcome);
    expectFailure(outcome, -1201, kUntrusted);
    EXPECT_THAT(server.requests(), IsEmpty());
  }
}

TEST_F(URLSessionOverTheWire, U8WhatIsNoTLSIsNoSecureConnection) {
  TlsTestServer server(TlsTestServer::answering(Answer{}), {.handshake = TlsTestServer::Handshake::kGarbage});
  Outcome outcome;
  load(server, outcome);
  expectFailure(outcome, -1200, kInsecure);
}

// Another value of an environment variable for a scope.
class EnvironmentScope {
 public:
  EnvironmentScope(const char* name, const char* value) : name_(name) {
    if (const char* before = getenv(name)) before_ = before;
    set(value);
  }
  ~EnvironmentScope() { set(before_ ? before_->c_str() : nullptr); }
  EnvironmentScope(const EnvironmentScope&) = delete;
  EnvironmentScope& operator=(const EnvironmentScope&) = delete;

 private:
  void set(const char* value) {
    if (value)
      setenv(name_, value, 1);
    else
      unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> before_;
};

TEST_F(URLSessionOverTheWire, U10WithoutTheEnvironmentsFileTheSystemsAnchorsCount) {
  TlsTestServer server(TlsTestServer::answering(Answer{}));
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    const EnvironmentScope scope("SSL_CERT_FILE", value);
    session_.reset();
    Outcome outcome;
    load(server, outcome);
    expectFailure(outcome, -1202, kUntrusted);
  }
}

TEST_F(URLSessionOverTheWire, U10WithAFileThatIsMissingNothingIsTrusted) {
  TlsTestServer server(TlsTestServer::answering(Answer{}));
  const EnvironmentScope scope("SSL_CERT_FILE", "/does/not/exist.pem");
  Outcome outcome;
  load(server, outcome);
  expectFailure(outcome, -1200, kInsecure);
}

TEST_F(URLSessionOverTheWire, AProxyOfTheEnvironmentIsNotAskedForThisMachine) {
  const EnvironmentScope proxy("https_proxy", "http://127.0.0.1:1");
  for (const char* exceptions : {static_cast<const char*>(nullptr), "elsewhere.example"}) {
    const EnvironmentScope none("no_proxy", exceptions);
    session_.reset();
    TlsTestServer server(TlsTestServer::answering(Answer{}));
    Outcome outcome;
    load(server, outcome);
    expectAnswer(outcome, 200, "");
  }
}

// ---- U12

TEST_F(URLSessionOverTheWire, U12ARequestIsNotSentAgainWhenAKeptConnectionClosesUnanswered) {
  struct Case {
    const char* method;
    std::optional<std::string> body;
  };
  for (const auto& [method, body] :
       {Case{"POST", "events"}, Case{"POST", ""}, Case{"POST", {}}, Case{"PUT", "x"}, Case{"GET", {}}, Case{"HEAD", {}}}) {
    TlsTestServer server([](TlsTestServer::Connection& connection) {
      // The first connection answers one request and closes on the second; another one answers everything.
      for (int i = 0; const auto request = connection.readRequest(); ++i) {
        if (connection.number() == 0 && i == 1) return;
        connection.send(Answer{200});
      }
    });
    Outcome first;
    load(requestTo(server.url("/first"), method, body), first);
    expectAnswer(first, 200, "");
    Outcome second;
    load(requestTo(server.url("/second"), method, body), second);
    expectFailure(second, -1005, kLost);
    Outcome third;
    load(requestTo(server.url("/third"), method, body), third);
    expectAnswer(third, 200, "");
    std::vector<std::string> targets;
    for (const auto& request : server.requests()) targets.push_back(request.target);
    EXPECT_THAT(targets, ElementsAre("/first", "/second", "/third")) << method;
  }
}

TEST_F(URLSessionOverTheWire, U12AConnectionThatWasClosedBetweenRequestsIsReplaced) {
  const std::vector<std::function<void(TlsTestServer::Connection&)>> closings{
      [](TlsTestServer::Connection&) {},  // with a last word of TLS
      [](TlsTestServer::Connection& connection) { connection.drop(); },
      [](TlsTestServer::Connection& connection) { connection.reset(); },
  };
  for (const auto& close : closings) {
    TlsTestServer server([&](TlsTestServer::Connection& connection) {
      std::ignore = connection.readRequest();
      connection.send(Answer{200});
      close(connection);
    });
    for (std::size_t i = 1; i <= 10; ++i) {
      Outcome outcome;
      load(requestTo(server.url(), i % 2 ? "POST" : "GET"), outcome);
      expectAnswer(outcome, 200, "");
      ASSERT_TRUE(server.waitForClosedConnections(i));
    }
    EXPECT_EQ(server.requests().size(), 10u);
    EXPECT_EQ(server.connections(), 10u);
  }
}

// ---- Bounds

constexpr const char* kTooLong = "The operation couldn’t be completed. (NSURLErrorDomain error -1103.)";

TEST_F(URLSessionOverTheWire, U8ABodyPastItsBoundIsAnError) {
  options_.maxResponseBytes = 50'000;
  for (const std::size_t length : {50'000u, 50'001u}) {
    const std::string body(length, 'x');
    TlsTestServer server(TlsTestServer::answering(Answer{200, {}, body}));
    Outcome outcome;
    load(server, outcome);
    if (length <= 50'000)
      expectAnswer(outcome, 200, body);
    else
      expectFailure(outcome, -1103, kTooLong);
  }
}

TEST_F(URLSessionOverTheWire, U8TheBoundIsThatOfTheDecodedBody) {
  options_.maxResponseBytes = 50'000;
  TlsTestServer server(TlsTestServer::answering(Answer{200, {{"Content-Encoding", "gzip"}}, kGzippedZeros}));
  ASSERT_LT(kGzippedZeros.size(), 50'000u);
  Outcome outcome;
  load(server, outcome);
  expectFailure(outcome, -1103, kTooLong);
}

TEST_F(URLSessionOverTheWire, U8ABodyWithoutEndIsAnError) {
  TlsTestServer server([](TlsTestServer::Connection& connection) {
    std::ignore = connection.readRequest();
    connection.send("HTTP/1.1 200 OK\r\n\r\n");
    const std::string piece(65536, 'x');
    while (connection.send(piece)) {
    }
  });
  Outcome outcome;
  load(server, outcome);
  expectFailure(outcome, -1103, kTooLong);
}

TEST_F(URLSessionOverTheWire, U8AHeadWithoutEndIsAnError) {
  const auto endless = [](std::string start, std::string piece) {
    return [start = std::move(start), piece = std::move(piece)](TlsTestServer::Connection& connection) {
      std::ignore = connection.readRequest();
      connection.send(start);
      while (connection.send(piece)) {
      }
    };
  };
  const std::vector<TlsTestServer::Script> scripts{
      endless("HTTP/1.1 200 OK\r\n", "X-Long: " + std::string(10'000, 'x') + "\r\n"),
      endless("HTTP/1.1 200 OK\r\n", "a: b\r\n"),
      endless("HTTP/1.1 200 OK\r\nX-One-Line: ", std::string(10'000, 'x')),
      endless("", "HTTP/1.1 100 Continue\r\n\r\n"),
      endless("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", "X-Trailer: " + std::string(1'000, 'x') + "\r\n"),
  };
  for (const auto& script : scripts) {
    TlsTestServer server(script);
    Outcome outcome;
    load(server, outcome);
    expectFailure(outcome, -1103, kTooLong);
  }
}

// ---- The end of a session and of the process

TlsTestServer::Script neverAnswering() {
  return [](TlsTestServer::Connection& connection) {
    std::ignore = connection.readRequest();
    connection.waitForClose();
  };
}

TEST_F(URLSessionOverTheWire, DestroyingTheSessionAbandonsWhatIsInFlight) {
  TlsTestServer server(neverAnswering());
  constexpr std::size_t kTasks = 10;  // six on the wire, the others waiting
  std::atomic<int> calls{0};
  auto held = std::make_shared<int>(1);
  const std::weak_ptr<int> watched = held;
  std::vector<TaskRef> tasks;
  for (std::size_t i = 0; i < kTasks; ++i)
    tasks.push_back(
        session().dataTaskWithRequestCompletionHandler(requestTo(server.url()), [held, &calls](auto, auto, auto) { ++calls; }));
  held.reset();
  for (const TaskRef& task : tasks) task->resume();
  ASSERT_TRUE(server.waitForRequests(6));
  session_.reset();
  ASSERT_TRUE(server.waitForClosedConnections(6));
  for (const TaskRef& task : tasks) {
    task->resume();
    task->cancel();
  }
  tasks.clear();
  queues_.reset();
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(watched.expired());
}

TEST_F(URLSessionOverTheWire, ASessionMayEndInItsOwnHandler) {
  TlsTestServer server(TlsTestServer::answering(Answer{}));
  test::Event done;
  session()
      .dataTaskWithRequestCompletionHandler(requestTo(server.url()),
                                            [&](auto, auto, auto) {
                                              session_.reset();
                                              done.happen();
                                            })
      ->resume();
  ASSERT_TRUE(done.wait());
}

TEST_F(URLSessionOverTheWire, KeptConnectionsAreNotInheritedByProgramsThatTheHostStarts) {
  TlsTestServer server(TlsTestServer::answering(Answer{}));
  Outcome outcome;
  load(server, outcome);
  int connections = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int descriptor = std::stoi(entry.path().filename());
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != server.port()) continue;
    ++connections;
    EXPECT_TRUE(fcntl(descriptor, F_GETFD) & FD_CLOEXEC);
  }
  EXPECT_EQ(connections, 1);
}

TEST_F(URLSessionOverTheWire, AChildMadeByForkTouchesNeitherThreadNorConnections) {
  test::Event release;
  TlsTestServer server(TlsTestServer::answering([&](const auto&) {
    std::ignore = release.wait();
    return Answer{200, {}, "still there"};
  }));
  Outcome outcome;
  start(requestTo(server.url()), outcome);
  ASSERT_TRUE(server.waitForRequests(1));
  const pid_t child = fork();
  if (child == 0) {
    alarm(20);  // a child that hangs must not hang the test
    session_.reset();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  release.happen();
  ASSERT_TRUE(outcome.done.wait());
  expectAnswer(outcome, 200, "still there");
}

// Leaves the process with many requests going on, some of them answered in this very moment.
[[noreturn]] void exitWithRequestsInFlight() {
  alarm(30);
  static TlsTestServer* const kServer = new TlsTestServer(TlsTestServer::answering([](const auto& request) {
    if (request.target == "/stall") letPass(std::chrono::hours(1));
    return Answer{200};
  }));
  static auto* const kUncaught = new std::shared_ptr(std::make_shared<test::RecordingUncaughtException>());
  static auto* const kQueues = new platform::ThreadQueues(*kUncaught);
  static auto* const kSession = new std::shared_ptr(makeCurlURLSession(platform::CurlURLSessionOptions{}, *kQueues));
  static test::Event* const kAnswered = new test::Event;
  for (int i = 0; i < 40; ++i)
    (*kSession)
        ->dataTaskWithRequestCompletionHandler(requestTo(kServer->url(i == 0 ? "/stall" : "/")),
                                               [](auto, auto, auto) { kAnswered->happen(); })
        ->resume();
  std::ignore = kAnswered->wait();
  exit(7);
}

TEST(URLSessionOverTheWireDeathTest, ExitWithRequestsInFlightNeitherHangsNorCrashes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int i = 0; i < 5; ++i) EXPECT_EXIT(exitWithRequestsInFlight(), testing::ExitedWithCode(7), "");
}

TEST(CurlURLSessionOptions, TheTimeOutOfTheHostIsTakenWithinReason) {
  const auto timeout = [](double seconds) {
    platform::SystemOptions options;
    options.requestTimeout = seconds;
    return platform::CurlURLSessionOptions::fromSystemOptions(options).requestTimeout;
  };
  using std::chrono::milliseconds;
  EXPECT_EQ(platform::CurlURLSessionOptions::fromSystemOptions({}).requestTimeout, milliseconds(60'000));
  EXPECT_EQ(platform::CurlURLSessionOptions::fromSystemOptions({}).resourceTimeout, std::chrono::hours(7 * 24));
  EXPECT_EQ(platform::CurlURLSessionOptions::fromSystemOptions({}).maxResponseBytes, 16u * 1024 * 1024);
  EXPECT_EQ(timeout(0.25), milliseconds(250));
  EXPECT_EQ(timeout(0), milliseconds(60'000));
  EXPECT_EQ(timeout(-1), milliseconds(60'000));
  EXPECT_EQ(timeout(std::numeric_limits<double>::quiet_NaN()), milliseconds(60'000));
  EXPECT_EQ(timeout(1e300), std::chrono::hours(7 * 24));
}

}  // namespace
