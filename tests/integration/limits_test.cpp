// Limits that hold against the production server over TLS: sign-in is counted per account
// whatever the spelling of its name; bursts of requests sent at once (40 streams on one HTTP/2
// connection, or 40 HTTP/1.1 connections) pass no more than the limit; a mailbox gets at most
// one mail a minute of a kind and at most five an hour, whatever the letter case of its address;
// and during a flood of wrong sign-ins a member from a fresh address still signs in.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/site.h"
#include "support/tls_cert.h"

namespace ts = testsupport;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPassword = "amber-lantern-42";
constexpr const char* kIncorrect = "Email or Password is incorrect";
constexpr const char* kTooMany = "Too many failed sign-ins.";
constexpr const char* kEmailTaken = "An account with this email address already exists";

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// One request of a burst: a form POST from a client address (X-Forwarded-For).
struct Sent {
  std::string path;
  std::string form;
  std::string from;
};

struct Answer {
  long status = 0;
  std::string body;
};

size_t keep_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

class Limits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);
    cert_ = new ts::TlsCert(ts::make_tls_cert());
    port_ = ts::free_port();
    site_ = new ts::Site(
        std::map<std::string, std::string>{{"TRUSTED_PROXIES", "127.0.0.1"}, {"THROTTLE_WINDOW", "10m"}},
        std::vector<std::string>{"-production", "-prodaddr=127.0.0.1:" + std::to_string(port_),
                                 "-certfile=" + cert_->cert_file, "-keyfile=" + cert_->key_file,
                                 "-baseurl=https://127.0.0.1:" + std::to_string(port_)});
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
    ts::remove_tls_cert(*cert_);
    delete cert_;
  }

  static std::string url(const std::string& path) { return "https://127.0.0.1:" + std::to_string(port_) + path; }

  static ts::HttpReply post(const std::string& path, const std::string& form, const std::string& from) {
    ts::HttpRequest req;
    req.method = "POST";
    req.url = url(path);
    req.body = form;
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Forwarded-For", from}};
    return ts::fetch(req);
  }

  static void register_account(const std::string& name, const std::string& email, const std::string& from) {
    auto r = post("/register",
                  "username=" + ts::form_escape(name) + "&password=" + kPassword +
                      "&firstname=Ada&lastname=Lovelace&email=" + ts::form_escape(email),
                  from);
    ASSERT_EQ(r.status, 303) << r.body;
  }

  static ts::HttpReply sign_in(const std::string& name, const std::string& password, const std::string& from) {
    return post("/login", "username=" + ts::form_escape(name) + "&password=" + ts::form_escape(password), from);
  }

  // Sends every request at once: as streams of one HTTP/2 connection, or each on an HTTP/1.1
  // connection of its own; gives the answers in order.
  static std::vector<Answer> burst(const std::vector<Sent>& requests, bool http2) {
    std::vector<Answer> answers(requests.size());
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, http2 ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING);
    std::vector<CURL*> easies;
    std::vector<curl_slist*> lists;
    std::vector<std::string> urls;
    urls.reserve(requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
      CURL* e = curl_easy_init();
      urls.push_back(url(requests[i].path));
      curl_easy_setopt(e, CURLOPT_URL, urls.back().c_str());
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, requests[i].form.c_str());
      curl_slist* headers = curl_slist_append(nullptr, ("X-Forwarded-For: " + requests[i].from).c_str());
      lists.push_back(headers);
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
      // Every stream waits for the one connection instead of opening its own.
      if (http2) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
      if (!http2) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 60000L);
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, keep_body);
      curl_easy_setopt(e, CURLOPT_WRITEDATA, &answers[i].body);
      curl_multi_add_handle(multi, e);
      easies.push_back(e);
    }
    int running = 1;
    while (running > 0) {
      curl_multi_perform(multi, &running);
      if (running > 0) curl_multi_poll(multi, nullptr, 0, 200, nullptr);
    }
    for (size_t i = 0; i < easies.size(); ++i) {
      curl_easy_getinfo(easies[i], CURLINFO_RESPONSE_CODE, &answers[i].status);
      curl_multi_remove_handle(multi, easies[i]);
      curl_easy_cleanup(easies[i]);
      curl_slist_free_all(lists[i]);
    }
    curl_multi_cleanup(multi);
    return answers;
  }

  static inline ts::TlsCert* cert_ = nullptr;
  static inline uint16_t port_ = 0;
  static inline ts::Site* site_ = nullptr;
};

// Five wrong passwords lock the account, typed in any spelling that finds it; a name without an
// account is counted under its folded form the same way. Each try comes from its own address,
// so only the name's count is at work.
TEST_F(Limits, SignInIsCountedPerAccountWhateverTheSpelling) {
  register_account("carol", "carol@example.com", "192.0.2.1");
  struct Case {
    std::string account;  // empty: a name without an account
    std::vector<std::string> wrong;   // five wrong tries, in these spellings
    std::vector<std::string> locked;  // then refused in each of these
  } cases[] = {
      {"carol", {"carol", "CAROL", "Carol", "\uff43\uff41\uff52\uff4f\uff4c", "cArOl"}, {"carol", "CAROL", "Carol", "\uff43\uff41\uff52\uff4f\uff4c"}},
      {"", {"nobody", "NOBODY", "Nobody", "\uff4e\uff4f\uff42\uff4f\uff44\uff59", "noBody"}, {"NoBoDy", "nobody"}},
  };
  int from = 10;
  for (const Case& c : cases) {
    for (const std::string& spelling : c.wrong) {
      auto r = sign_in(spelling, "wrong-password", "192.0.2." + std::to_string(from++));
      EXPECT_EQ(r.status, 200) << spelling;
      EXPECT_TRUE(contains(r.body, kIncorrect)) << spelling;
    }
    for (const std::string& spelling : c.locked) {
      auto r = sign_in(spelling, kPassword, "192.0.2." + std::to_string(from++));
      EXPECT_EQ(r.status, 429) << spelling;
      EXPECT_TRUE(contains(r.body, kTooMany)) << spelling;
      EXPECT_TRUE(r.set_cookies().empty()) << spelling;
    }
  }
  // One count per account: the locked name is counted under the account, not under what was typed.
  EXPECT_EQ(site_->sql("SELECT count(*) FROM throttle_counts t JOIN accounts a ON t.key = 'account:' || a.id "
                       "WHERE t.kind = 'name' AND a.username = 'carol'"),
            "1\n");
}

// 40 wrong sign-ins of one name sent at once check at most five passwords, and 40
// registrations at once from one address create at most 20 accounts; over HTTP/2 and over
// HTTP/1.1 alike.
TEST_F(Limits, BurstsPassNoMoreThanTheLimit) {
  struct Case {
    const char* label;
    bool http2;
  } cases[] = {{"h2", true}, {"h1", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ++n;
    std::string name = std::string("burst") + c.label;
    register_account(name, name + "@example.com", "192.0.2.200");
    std::vector<Sent> sign_ins;
    for (int i = 0; i < 40; ++i)
      sign_ins.push_back({"/login", "username=" + name + "&password=wrong-password",
                          "198.18." + std::to_string(n) + "." + std::to_string(i + 1)});
    int checked = 0;
    for (const Answer& a : burst(sign_ins, c.http2)) {
      EXPECT_TRUE(a.status == 200 || a.status == 429 || a.status == 503) << a.status;
      if (a.status == 200 && contains(a.body, kIncorrect)) ++checked;
    }
    EXPECT_GE(checked, 1);
    EXPECT_LE(checked, 5) << "passwords checked";

    std::vector<Sent> registrations;
    for (int i = 0; i < 40; ++i)
      registrations.push_back({"/register",
                               "username=" + name + "new" + std::to_string(i) + "&password=" + kPassword +
                                   "&firstname=B&lastname=Urst&email=",
                               "198.19.0." + std::to_string(n)});
    int created = 0;
    for (const Answer& a : burst(registrations, c.http2)) {
      EXPECT_TRUE(a.status == 303 || a.status == 429 || a.status == 503) << a.status << a.body;
      if (a.status == 303) ++created;
    }
    EXPECT_GE(created, 1);
    EXPECT_LE(created, 20);
    EXPECT_EQ(site_->sql("SELECT count(*) FROM accounts WHERE username LIKE '" + name + "new%'"),
              std::to_string(created) + "\n");
  }
}

// 30 registrations with the letter case of one address varied, from two client addresses: one
// account gets the address and one verification mail goes out. Resets asked for in any case
// send one mail a minute; however often the minute passes, the mailbox gets 5 mails an hour.
TEST_F(Limits, OneMailboxGetsFiveMailsAnHourWhateverTheCase) {
  const std::string victim = "victim@example.com";
  auto variant = [&](int i) {
    std::string v = victim;
    for (size_t k = 0; k < v.size(); ++k)
      if (((i + 1) >> (k % 6)) & 1) v[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(v[k])));
    return v;
  };
  int accepted = 0;
  for (int i = 0; i < 30; ++i) {
    auto r = post("/register",
                  "username=victim" + std::to_string(i) + "&password=" + kPassword +
                      "&firstname=V&lastname=Ictim&email=" + ts::form_escape(i == 0 ? victim : variant(i)),
                  i % 2 ? "203.0.113.1" : "203.0.113.2");
    if (r.status == 303) {
      ++accepted;
    } else {
      EXPECT_EQ(r.status, 200) << i;
      EXPECT_TRUE(contains(r.body, kEmailTaken)) << i << ": " << r.body;
    }
  }
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(site_->sql("SELECT count(*) FROM accounts WHERE lower(email) = '" + victim + "'"), "1\n");

  auto to_victim = [&] {
    size_t n = 0;
    for (auto& m : site_->smtp().messages())
      for (auto& to : m.rcpt_to) {
        std::string lower = to;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower == victim) ++n;
      }
    return n;
  };
  const std::string pending = "SELECT count(*) FROM outbox WHERE lower(recipient) = '" + victim +
                              "' AND sent_at IS NULL AND gave_up_at IS NULL";
  auto settle = [&] {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (site_->sql(pending) != "0\n" && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(100ms);
  };
  settle();
  EXPECT_EQ(to_victim(), 1u) << "the verification mail";

  // Within the minute: one reset mail, whatever the case it is asked for in.
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(post("/forgot", "email=" + ts::form_escape(variant(i)), i % 2 ? "203.0.113.1" : "203.0.113.2").status,
              200);
  settle();
  EXPECT_EQ(to_victim(), 2u) << "one reset mail within the minute";

  // The minute passing again and again (told to the database): the hour's limit holds.
  for (int i = 0; i < 6; ++i) {
    site_->sql("UPDATE accounts SET reset_mailed_at = now() - interval '2 minutes' WHERE lower(email) = '" + victim + "'");
    EXPECT_EQ(post("/forgot", "email=" + ts::form_escape(variant(i)), "203.0.113.3").status, 200);
  }
  settle();
  std::this_thread::sleep_for(1s);  // a mail over the limit would be on its way by now
  EXPECT_EQ(to_victim(), 5u);
  EXPECT_EQ(site_->sql("SELECT count(*) FROM outbox WHERE lower(recipient) = '" + victim +
                       "' AND gave_up_at IS NOT NULL AND last_error LIKE 'not sent: more than 5 mails%'"),
            "3\n");
}

// While many connections from other addresses post wrong sign-ins, a member from a fresh
// address signs in: the flood waits behind the member, not the other way round.
TEST_F(Limits, AMemberFromAFreshAddressSignsInDuringAFlood) {
  register_account("steady", "steady@example.com", "192.0.2.201");
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  std::vector<std::thread> flooders;
  for (int t = 0; t < 4; ++t) {
    flooders.emplace_back([&, t] {
      std::vector<Sent> wave;
      for (int i = 0; i < 25; ++i)
        wave.push_back({"/login", "username=flood" + std::to_string(i) + "&password=wrong-password",
                        "198.51.100." + std::to_string(t * 25 + i % 5 + 1)});
      while (!stop) {
        burst(wave, false);
        sent += static_cast<long>(wave.size());
      }
    });
  }
  while (sent < 200) std::this_thread::sleep_for(50ms);
  int signed_in = 0;
  std::string refused;  // what the member got instead, for the failure message
  for (int i = 0; i < 5; ++i) {
    auto r = sign_in("steady", kPassword, "192.0.2." + std::to_string(210 + i));
    if (r.status == 303) {
      ++signed_in;
    } else {
      refused += " " + std::to_string(r.status) + (r.error.empty() ? "" : " (" + r.error + ")");
      for (const char* message : {kIncorrect, kTooMany, "Too many sign-ins are being checked", "Signing in is not possible"})
        if (contains(r.body, message)) refused += std::string(": ") + message;
    }
  }
  stop = true;
  for (auto& t : flooders) t.join();
  EXPECT_EQ(signed_in, 5) << "the member got" << refused;
}

}  // namespace
