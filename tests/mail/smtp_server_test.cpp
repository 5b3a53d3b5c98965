// The test SMTP server itself: it receives what a plain libcurl client sends, refuses on demand,
// and comes back on the same port after a stop.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "support/smtp_server.h"

namespace {

struct Upload {
  std::string text;
  size_t offset = 0;
};

size_t read_upload(char* buf, size_t size, size_t n, void* user) {
  auto* u = static_cast<Upload*>(user);
  size_t len = std::min(size * n, u->text.size() - u->offset);
  u->text.copy(buf, len, u->offset);
  u->offset += len;
  return len;
}

struct Sent {
  CURLcode code;
  long reply;  // the last SMTP reply code
};

// Sends text from a@example.com to rcpt with a blocking libcurl transfer.
Sent send(const std::string& url, const std::string& rcpt, std::string text) {
  CURL* c = curl_easy_init();
  Upload up{std::move(text)};
  curl_slist* rcpts = curl_slist_append(nullptr, rcpt.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, "<a@example.com>");
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpts);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, read_upload);
  curl_easy_setopt(c, CURLOPT_READDATA, &up);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
  Sent s{curl_easy_perform(c), 0};
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &s.reply);
  curl_slist_free_all(rcpts);
  curl_easy_cleanup(c);
  return s;
}

const std::string kMessage = "Subject: Hello\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nline one\r\n.starts with a dot\r\nGr=C3=BC=\r\nn\r\n";

TEST(SmtpServer, ReceivesRefusesAndComesBack) {
  auto [smtp, err] = testsupport::SmtpServer::create();
  ASSERT_FALSE(err) << err.text();

  Sent s = send(smtp->url(), "<b@example.com>", kMessage);
  ASSERT_EQ(s.code, CURLE_OK) << smtp->log();
  ASSERT_TRUE(smtp->wait_for(1));
  auto msgs = smtp->messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].mail_from, "a@example.com");
  EXPECT_EQ(msgs[0].rcpt_to, std::vector<std::string>{"b@example.com"});
  EXPECT_EQ(msgs[0].header("subject"), "Hello");
  EXPECT_EQ(msgs[0].body(), "line one\r\n.starts with a dot\r\nGrün\r\n");

  // Refusals: once at RCPT with a 550, twice at DATA with a 451, then accepted again.
  smtp->refuse(testsupport::SmtpStage::rcpt, 1, "550 5.1.1 No such user");
  smtp->refuse(testsupport::SmtpStage::data, 2, "451 4.3.0 Try again later");
  EXPECT_EQ(send(smtp->url(), "<b@example.com>", kMessage).reply, 550);
  EXPECT_EQ(send(smtp->url(), "<b@example.com>", kMessage).reply, 451);
  EXPECT_EQ(send(smtp->url(), "<b@example.com>", kMessage).reply, 451);
  EXPECT_EQ(send(smtp->url(), "<b@example.com>", kMessage).code, CURLE_OK);
  EXPECT_EQ(smtp->count(), 2u);

  // Down: the connection is refused. Up again on the same port, with what it had.
  ASSERT_FALSE(smtp->stop());
  EXPECT_EQ(send(smtp->url(), "<b@example.com>", kMessage).code, CURLE_COULDNT_CONNECT);
  ASSERT_FALSE(smtp->start()) << smtp->log();
  EXPECT_EQ(send(smtp->url(), "<b@example.com>", kMessage).code, CURLE_OK);
  EXPECT_EQ(smtp->count(), 3u);
}

}  // namespace
