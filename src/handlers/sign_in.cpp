// Registration, sign-in and sign-out.

#include "base/log.h"
#include "handlers/authenticated_user.h"
#include "handlers/member_view.h"
#include "handlers/pages.h"
#include "handlers/render.h"
#include "handlers/validation.h"
#include "http/reply.h"
#include "models/errors.h"

namespace handlers {
namespace {

// Renders page again with the form's messages, as the rejected form of a visitor.
void render_rejected(const App& app, http::Response& w, http::Request& r, const PageSet& page,
                     std::map<std::string, std::string> errors) {
  templatedata data;
  data.AuthenticatedUser = authenticated_user(app, w, r);
  data.FormErrors = std::move(errors);
  execute_or_fail(w, page, data);
}

}  // namespace

void login(const App& app, http::Response& w, http::Request& r) {
  PageSet page;
  if (!parse_or_fail(w, "login.html", page)) return;
  if (r.method == "GET") {
    execute_or_fail(w, page, templatedata{});
    return;
  }
  if (r.method != "POST") return;

  http::Form form;
  if (!read_form(w, r, form)) return;
  auto [session, ignored] = app.store->get_session(r, "id");
  std::string password = form.get("password");
  std::string username = form.get("username");
  auto errors = validate_credentials(username, password);
  if (!errors.empty()) {
    render_rejected(app, w, r, page, std::move(errors));
    return;
  }

  auto [id, err] = app.users->Authenticate(username, password);
  if (err == models::ErrInvalidCredentials) {
    render_rejected(app, w, r, page, {{"generic", "Email or Password is incorrect"}});
    return;
  }
  if (err) {
    // The database could not answer: say so rather than blame the member's password.
    base::log::line("Sign-in failed: " + err.text());
    render_rejected(app, w, r, page,
                    {{"generic", "Signing in is not possible right now. Please try again in a moment."}});
    return;
  }
  if (id > 0) {
    session->values["id"] = session::SessionValue::account(id);
    (void)app.store->save_session(r, w, *session);
    http::redirect_reply(w, r, "/account", 303);
  }
}

void logout(const App& app, http::Response& w, http::Request& r) {
  PageSet page;
  if (!parse_or_fail(w, "logout.html", page)) return;
  MemberView member = member_view(app, w, r);

  if (r.method == "GET") {
    execute_or_fail(w, page, member_page_data(std::move(member)));
  } else if (r.method == "POST") {
    auto [session, ignored] = app.store->get_session(r, "id");
    session->values["id"] = session::SessionValue::plain(0);
    (void)app.store->save_session(r, w, *session);
    http::redirect_reply(w, r, "/", 303);
  }
}

void register_(const App& app, http::Response& w, http::Request& r) {
  PageSet page;
  if (!parse_or_fail(w, "register.html", page)) return;
  int32_t id = authenticated_user(app, w, r);
  models::Account account = app.users->GetAccount(id).value;

  if (r.method == "GET") {
    templatedata data;
    data.AuthenticatedUser = id;
    data.Account = std::move(account);
    execute_or_fail(w, page, data);
    return;
  }
  if (r.method != "POST") return;

  http::Form form;
  if (!read_form(w, r, form)) return;
  std::string username = form.get("username");
  std::string password = form.get("password");
  std::string firstname = form.get("firstname");
  std::string lastname = form.get("lastname");
  std::string email = form.get("email");
  auto errors = validate_credentials(username, password);
  if (email.find('\0') != std::string::npos) errors["email"] = kNulMessage;
  if (firstname.find('\0') != std::string::npos || lastname.find('\0') != std::string::npos)
    errors["generic"] = "Names cannot contain a NUL character";
  if (!errors.empty()) {
    render_rejected(app, w, r, page, std::move(errors));
    return;
  }

  auto [new_id, err] = app.users->Insert(username, password, firstname, lastname, email);
  if (err == models::ErrDuplicateUsername) {
    render_rejected(app, w, r, page, {{"username", "This username is already taken"}});
    return;
  }
  if (err == models::ErrDuplicateEmail) {
    render_rejected(app, w, r, page, {{"email", "An account with this email address already exists"}});
    return;
  }
  if (err) {
    render_rejected(app, w, r, page,
                    {{"generic", "Your account could not be created right now. Please try again in a moment."}});
    return;
  }
  http::redirect_reply(w, r, "/login", 303);
}

}  // namespace handlers
