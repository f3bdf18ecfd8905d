// Tests of GitHub linking: callback parsing, cloud errors, loopback listener, browser flow.
#include "quorrel/services/api/github_link.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "quorrel/services/api/loopback_browser.hpp"

namespace {

namespace gl = quorrel::services::api::github_link;
using gl::Callback;
using std::chrono::milliseconds;

// The server reads the request line; the callback is taken from its method and raw target.
// Expected values are those of the earlier parser of the whole request text.
TEST(GithubCallbackRequest, ReadsCodeAndStateFromTheTarget) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::optional<Callback> expected;
  };
  // Long enough to show that the value is neither cut nor refused for its length.
  const std::string long_code(10000, 'k');
  // Repeated keys are settled before the check for empty values: "code=c&code=" leaves an empty
  // code and gives nullopt. Values are percent-decoded and must then be valid UTF-8. Keys are
  // compared as written, so "co%64e" is not "code". White space ends the target:
  // "code=c\v&state=s" is cut to "code=c", which has no state. A "+" is not turned into a blank,
  // and a broken escape such as "%zz" stays as text.
  const std::vector<Case> cases = {
      {"plain", "GET", "/callback?code=abc&state=xyz", Callback{"abc", "xyz"}},
      {"state first", "GET", "/callback?state=s&code=c", Callback{"c", "s"}},
      {"other keys ignored", "GET", "/callback?x=1&code=c&state=s&y", Callback{"c", "s"}},
      {"POST", "POST", "/callback?code=c&state=s", std::nullopt},
      {"lower-case method", "get", "/callback?code=c&state=s", std::nullopt},
      {"other path", "GET", "/favicon.ico", std::nullopt},
      {"longer path", "GET", "/callbacks?code=c&state=s", std::nullopt},
      {"no query", "GET", "/callback", std::nullopt},
      {"empty query", "GET", "/callback?", std::nullopt},
      {"missing code", "GET", "/callback?state=s", std::nullopt},
      {"empty code", "GET", "/callback?code=&state=s", std::nullopt},
      {"code without =", "GET", "/callback?code&state=s", std::nullopt},
      {"empty state", "GET", "/callback?code=c&state=", std::nullopt},
      {"%20 is a space", "GET", "/callback?code=a%20b&state=s", Callback{"a b", "s"}},
      {"+ stays", "GET", "/callback?code=a+b&state=s", Callback{"a+b", "s"}},
      {"= in a value", "GET", "/callback?code=a=b&state=s", Callback{"a=b", "s"}},
      {"UTF-8 escapes", "GET", "/callback?code=%C3%A9&state=s", Callback{"\xC3\xA9", "s"}},
      {"raw UTF-8", "GET", "/callback?code=\xC3\xA9&state=s", Callback{"\xC3\xA9", "s"}},
      {"invalid UTF-8 escapes", "GET", "/callback?code=%FF%FE&state=s", std::nullopt},
      {"raw invalid UTF-8", "GET", "/callback?code=\xFF&state=s", std::nullopt},
      {"broken escape kept", "GET", "/callback?code=%zz1&state=s", Callback{"%zz1", "s"}},
      {"keys are not decoded", "GET", "/callback?co%64e=c&state=s", std::nullopt},
      {"later value wins", "GET", "/callback?code=one&state=s&code=two", Callback{"two", "s"}},
      {"later empty value wins", "GET", "/callback?code=c&code=&state=s", std::nullopt},
      {"trailing &", "GET", "/callback?code=c&state=s&", Callback{"c", "s"}},
      {"a tab ends the target", "GET", "/callback?code=c&state=s\tjunk", Callback{"c", "s"}},
      {"a CR ends the target", "GET", "/callback?code=c&state=s\rx", Callback{"c", "s"}},
      {"a blank cuts the state off", "GET", "/callback?code=c\v&state=s", std::nullopt},
      {"long code", "GET", "/callback?code=" + long_code + "&state=s", Callback{long_code, "s"}},
      {"empty target", "GET", "", std::nullopt},
      {"empty", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gl::parse_callback_request(c.method, c.target), c.expected) << c.name;
  }
}

TEST(GithubApiFailure, TakesCloudErrorsApart) {
  struct Case {
    std::string error;
    gl::ApiFailure expected;
  };
  const std::string not_found = R"(API request failed (404): {"message":"Repo not found","reason":"no_repo"})";
  const std::string conflict = "API request failed (409): already linked";
  const std::string wrapped = "Token refresh failed (network): API request failed (503): down";
  // The status is the number in "API request failed (N)", which may stand later in the text, as in
  // the wrapped row with 503. A JSON object as the body supplies message and reason if they are
  // strings. Without a string message, the body text is used. A body that is not JSON leaves the
  // whole error text as the message. "70000" and "abc" give no status, while "+401" is read as
  // 401.
  const std::vector<Case> cases = {
      {not_found, {404, "Repo not found", "no_repo"}},
      {conflict, {409, conflict, std::nullopt}},
      {R"(API request failed (500): {"error":"x"})", {500, R"({"error":"x"})", std::nullopt}},
      {R"(API request failed (422): {"message":5,"reason":["r"]})",
       {422, R"({"message":5,"reason":["r"]})", std::nullopt}},
      {R"(API request failed (+401): {"message":"Please authenticate"})", {401, "Please authenticate", std::nullopt}},
      {"API request failed (70000): x", {std::nullopt, "API request failed (70000): x", std::nullopt}},
      {"API request failed (abc): x", {std::nullopt, "API request failed (abc): x", std::nullopt}},
      {"API request failed (404)", {404, "API request failed (404)", std::nullopt}},
      {wrapped, {503, wrapped, std::nullopt}},
      {"Not authenticated", {std::nullopt, "Not authenticated", std::nullopt}},
      {"Couldn't connect to server", {std::nullopt, "Couldn't connect to server", std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gl::parse_api_failure(support::Error(c.error)), c.expected) << c.error;
  }
  // Only the outermost message counts.
  auto nested = support::Error("API request failed (400): {\"message\":\"inner\"}").context("outer");
  EXPECT_EQ(gl::parse_api_failure(nested), (gl::ApiFailure{std::nullopt, "outer", std::nullopt}));
}

TEST(GithubState, IsFreshLowerCaseHex) {
  const std::string a = gl::random_state();
  const std::string b = gl::random_state();
  // regex_match has to match the whole string, so the length is exactly 48 as well.
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{48}"))) << a;
  EXPECT_NE(a, b);
}

// Runs browser requests on a thread and keeps the replies.
class Browser {
 public:
  // An assertion that fails returns from the test early. Destroying a std::thread that has not
  // been joined would then end the whole program.
  ~Browser() { join(); }
  void send(int port, std::vector<std::string> requests) {
    // Runs on its own thread because the caller goes on to the wait that answers these requests.
    // They are sent one after another, so the replies of one send() keep the order of its
    // requests.
    threads_.emplace_back([this, port, requests = std::move(requests)] {
      for (const auto& r : requests) {
        auto reply = browser_test::exchange(port, r);
        std::lock_guard lock(mu_);
        // A failed connection still adds an entry, so that replies and requests keep the same
        // index.
        replies_.push_back(reply.value_or("<no connection>"));
      }
    });
  }
  // Connects and stays silent until join().
  void hold_open(int port) { silent_.push_back(browser_test::connect_loopback(port)); }
  // May be called more than once: the lists are cleared, so a later call from replies() or the
  // destructor finds nothing to do. Silent connections are closed only after the threads have
  // ended.
  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
    for (int fd : silent_) ::close(fd);
    silent_.clear();
  }
  std::vector<std::string> replies() {
    // After the join no thread writes to replies_ any more, so it is complete and can be read
    // without the lock.
    join();
    return replies_;
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<std::string> replies_;
  std::vector<int> silent_;
};

TEST(GithubLoopback, StrayRequestsGetTheFailurePageAndTheWaitGoesOn) {
  // Bound before the browser starts, which needs the port. The requests may then arrive before
  // run_loopback_authorize() is called.
  auto listener = gl::LoopbackListener::bind();
  ASSERT_TRUE(listener.ok()) << listener.error().chain();
  Browser browser;
  // The first four each miss one condition: the path, the method, the code, or a readable request
  // line. Only the fifth is a callback, and it ends the wait.
  browser.send(listener->port(), {
                                     browser_test::get("/favicon.ico"),
                                     "POST /callback?code=c0&state=s1 HTTP/1.1\r\n\r\n",
                                     browser_test::get("/callback?state=s1"),
                                     "garbage\r\n\r\n",
                                     browser_test::get("/callback?code=c1&state=s1"),
                                 });
  // The 30 seconds are an upper limit. The call returns as soon as the fifth request is answered.
  auto callback = gl::run_loopback_authorize(*listener, "s1", std::chrono::seconds(30));
  ASSERT_TRUE(callback.ok()) << callback.error().message();
  EXPECT_EQ(*callback, (Callback{"c1", "s1"}));

  const auto replies = browser.replies();
  ASSERT_EQ(replies.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(browser_test::is_failure_page(replies[i])) << i << replies[i];
  const std::string& last = replies[4];
  EXPECT_EQ(last.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << last;
  EXPECT_NE(last.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(last.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(browser_test::is_success_page(last)) << last;
  // Adds 4 to step over the blank line that ends the headers. The bytes from there to the end must
  // equal the announced Content-Length.
  const auto body_at = last.find("\r\n\r\n") + 4;
  EXPECT_NE(last.find("Content-Length: " + std::to_string(last.size() - body_at) + "\r\n"), std::string::npos);
}

TEST(GithubLoopback, EndsOnCallbackDenialOrTimeLimit) {
  struct Case {
    const char* name;
    std::vector<std::string> requests;
    bool silent_connection;
    // When set, the wait must succeed with this value. Otherwise error holds the exact message.
    std::optional<Callback> callback;
    std::string error;
    std::vector<bool> pages;  // true: success page
  };
  // A foreign state gives the browser the failure page, but the callback is still returned as a
  // success. Comparing the state is left to the caller, and run_browser_authorization() turns that
  // case into its "state mismatch" error. A denial ends the wait at once, whereas a stray request
  // does not.
  const std::vector<Case> cases = {
      {"other state: failure page, callback handed back",
       {browser_test::get("/callback?code=c&state=other")}, false, Callback{"c", "other"}, "", {false}},
      {"denied", {browser_test::get("/favicon.ico"), browser_test::get("/callback?error=access_denied&state=s1")},
       false, std::nullopt, "authorization was denied in the browser", {false, false}},
      {"nobody comes", {}, false, std::nullopt, "timed out waiting for the browser (5 minutes)", {}},
      {"stray requests only", {browser_test::get("/favicon.ico")}, false, std::nullopt,
       "timed out waiting for the browser (5 minutes)", {false}},
      {"a connection that never speaks", {}, true, std::nullopt,
       "timed out waiting for the browser (5 minutes)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listener = gl::LoopbackListener::bind();
    ASSERT_TRUE(listener.ok());
    Browser browser;
    // Connected before the wait begins, so the listener meets a client that sends nothing. That
    // must not stretch the wait beyond its limit.
    if (c.silent_connection) browser.hold_open(listener->port());
    if (!c.requests.empty()) browser.send(listener->port(), c.requests);
    // Rows that expect a time-out wait 300 ms. The message still says 5 minutes because that text
    // is fixed and does not follow the limit passed in.
    const auto wait = c.error.rfind("timed out", 0) == 0 ? milliseconds(300) : std::chrono::seconds(30);
    auto result = gl::run_loopback_authorize(*listener, "s1", wait);
    if (c.callback) {
      ASSERT_TRUE(result.ok()) << result.error().message();
      EXPECT_EQ(*result, *c.callback);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message(), c.error);
    }
    const auto replies = browser.replies();
    ASSERT_EQ(replies.size(), c.pages.size());
    // Both kinds of page are tested, so a reply that is neither, such as "<no connection>", fails
    // as well.
    for (std::size_t i = 0; i < replies.size(); ++i) {
      EXPECT_EQ(browser_test::is_success_page(replies[i]), c.pages[i]) << replies[i];
      EXPECT_EQ(browser_test::is_failure_page(replies[i]), !c.pages[i]) << replies[i];
    }
  }
}

int port_of(const std::string& redirect_uri) {
  std::smatch m;
  if (!std::regex_match(redirect_uri, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/callback)"))) return -1;
  return std::stoi(m[1]);
}

// The shared browser authorization around a scripted start and browser.
TEST(GithubBrowserFlow, HandsBackTheCodeAndAlwaysClosesTheListener) {
  // What the scripted browser does once open is called.
  enum class Browse { correct_state, other_state, deny, nothing, fail_to_open, cancel };
  struct Case {
    const char* name;
    std::optional<std::string> start_error;
    Browse browse;
    std::string error;  // empty: success
  };
  // In the "start refused" row the browse value has no effect, because open is not called after a
  // failed start.
  const std::vector<Case> cases = {
      {"success", std::nullopt, Browse::correct_state, ""},
      {"start refused", "API request failed (500): boom", Browse::correct_state, "API request failed (500): boom"},
      {"browser cannot open", std::nullopt, Browse::fail_to_open, "could not open the browser: no display"},
      {"state mismatch", std::nullopt, Browse::other_state,
       "state mismatch: the callback did not come from this link attempt"},
      {"denied", std::nullopt, Browse::deny, "authorization was denied in the browser"},
      {"time-out", std::nullopt, Browse::nothing, "timed out waiting for the browser (5 minutes)"},
      // The browser tab was closed and the user pressed Cancel: the wait ends long before its limit.
      {"cancelled", std::nullopt, Browse::cancel, "the sign-in in the browser was cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled in by start and read by open: the scripted browser needs the port from the redirect
    // address and the state to form its callback.
    std::string redirect_uri, state;
    int opened = 0;
    Browser browser;
    auto start = [&](const std::string& r, const std::string& s) -> support::Result<std::string> {
      redirect_uri = r;
      state = s;
      if (c.start_error) return support::Error(*c.start_error);
      return "https://github.example/authorize?state=" + s;
    };
    auto open = [&](const std::string& url) -> support::Status {
      ++opened;
      EXPECT_EQ(url, "https://github.example/authorize?state=" + state);
      const int port = port_of(redirect_uri);
      switch (c.browse) {
        case Browse::correct_state: browser.send(port, {browser_test::get("/callback?code=the-code&state=" + state)}); break;
        // The added "x" makes the state differ from the real one, whatever random value was drawn.
        case Browse::other_state: browser.send(port, {browser_test::get("/callback?code=the-code&state=x" + state)}); break;
        // Sent without a state: a denial ends the attempt all the same.
        case Browse::deny: browser.send(port, {browser_test::get("/callback?error=access_denied")}); break;
        case Browse::fail_to_open: return support::Error("no display");
        case Browse::nothing: break;
        // The cancel arrives while open is still running, before it has returned. It must not be
        // lost, or the attempt would last for the full five minutes.
        case Browse::cancel: gl::cancel_browser_authorizations(); break;
      }
      return {};
    };
    // Only the row in which nothing happens runs up to its limit, so it alone gets a short one.
    auto result = gl::run_browser_authorization(start, open, c.browse == Browse::nothing ? milliseconds(300)
                                                                                        : std::chrono::minutes(5));
    browser.join();
    const int port = port_of(redirect_uri);
    // Holds for a refused start too: the listener already has its port when start is called, since
    // start receives the redirect address.
    ASSERT_GT(port, 0) << redirect_uri;
    EXPECT_TRUE(std::regex_match(state, std::regex("[0-9a-f]{48}")));
    EXPECT_EQ(opened, c.start_error ? 0 : 1);
    // Checked for each outcome, success and errors alike, so no way out of the flow may leave the
    // port open.
    EXPECT_FALSE(browser_test::can_connect(port)) << "listener left open";
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error().message();
      EXPECT_EQ(result->code, "the-code");
      // The address must be the one given to start, because the code exchange in github_login()
      // sends it together with the code.
      EXPECT_EQ(result->redirect_uri, redirect_uri);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

// The cancel comes from another thread (the front end's command) while the wait is under way.
TEST(GithubBrowserFlow, CancelFromAnotherThreadEndsTheWait) {
  // Set when open is called, which tells the canceller that an attempt is under way. A promise can
  // be set only once, so a second call of open would throw.
  std::promise<void> waiting;
  auto start = [](const std::string&, const std::string& s) -> support::Result<std::string> {
    return "https://github.example/authorize?state=" + s;
  };
  auto open = [&](const std::string&) -> support::Status {
    waiting.set_value();
    return {};
  };
  std::thread canceller([&] {
    // Without this wait the cancel could come before the attempt exists.
    waiting.get_future().wait();
    gl::cancel_browser_authorizations();
  });
  // The long limit keeps the two endings apart: a cancel without effect would end in the time-out
  // message instead.
  auto result = gl::run_browser_authorization(start, open, std::chrono::minutes(5));
  // Joined before the assertions, because an early return with a running thread would end the
  // program.
  canceller.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "the sign-in in the browser was cancelled");
}

TEST(GithubBrowserFlow, EachAttemptHasItsOwnPortAndState) {
  std::vector<std::string> uris, states;
  auto start = [&](const std::string& r, const std::string& s) -> support::Result<std::string> {
    uris.push_back(r);
    states.push_back(s);
    // Failing here ends the attempt right after its address and state are known, with no browser
    // and no waiting.
    return support::Error("stop here");
  };
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(gl::run_browser_authorization(start, [](const std::string&) { return support::Status{}; }).ok());
  }
  // Makes sure that start ran once per attempt before the entries are read by index.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_NE(states[0], states[1]);
  EXPECT_GT(port_of(uris[0]), 0);
}

}  // namespace
