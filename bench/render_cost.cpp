// What one page render costs: the shipped home page for a visitor and the account page for a
// member, each rendered many times in a row from ui/ in the current folder (the project folder),
// as a request would: parse_page_set (or its cached pair), fill, expand.
//
//   render_cost [RENDERS per page, default 20000]
//
// Built and run by bench/render_cost.sh, which also measures the renderer of another commit.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "handlers/render.h"
#include "handlers/template_data.h"
#include "http/response.h"

namespace {

// A page as a handler renders it: the parsed pair (cached), then its expansion.
bool render(http::Response& w, std::string_view page_file, const handlers::TemplateData& data) {
  handlers::PageSet pages;
  if (!handlers::parse_or_fail(w, page_file, pages)) return false;
  return !handlers::execute(w, pages, data);
}

}  // namespace

int main(int argc, char** argv) {
  const long renders = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20000;
  if (renders <= 0 || renders > 100'000'000) {
    std::fprintf(stderr, "usage: render_cost [RENDERS, 1 to 100000000]\n");
    return 2;
  }
  handlers::TemplateData visitor;
  handlers::TemplateData member;
  member.authenticated_user = 42;
  member.account.id = 42;
  member.account.username = "ada";
  member.account.firstname = "Ada <\"Countess\">";
  member.account.lastname = "Lovelace";
  member.account.email = "ada@example.com";
  member.account.created = std::chrono::system_clock::from_time_t(1797307500);
  member.account.stripe_id = "cus_ABC123";

  struct Case {
    const char* page;
    const handlers::TemplateData* data;
  };
  size_t bytes = 0;
  for (Case c : {Case{"index.html", &visitor}, Case{"account.html", &member}}) {
    for (long i = 0; i < 200; ++i) {  // warm up: caches, allocator, the pair cache
      http::Response w;
      if (!render(w, c.page, *c.data)) return 1;
    }
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < renders; ++i) {
      http::Response w;
      if (!render(w, c.page, *c.data)) return 1;
      bytes += w.body.size();
    }
    std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    std::printf("%-13s %8.2f us/render  %9.0f renders/s  (%ld renders)\n", c.page,
                took.count() / static_cast<double>(renders),
                static_cast<double>(renders) * 1e6 / took.count(), renders);
  }
  return bytes > 0 ? 0 : 1;
}
