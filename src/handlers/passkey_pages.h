#pragma once
// The passkey routes: adding, renaming and removing passkeys from the account page, and signing
// in with one. The JSON routes take "Content-Type: application/json" posts from
// static/js/passkeys.js and answer JSON ({"redirect": ...} or {"error": ...}); the rename and
// remove forms are plain forms of the account page. Every post is counted per client address.

#include "base/task.h"
#include "handlers/app.h"
#include "handlers/member_session.h"
#include "http/request.h"
#include "http/response.h"

namespace handlers {

// "/account/passkeys/options": POST gives creation options JSON for a new passkey of the member.
base::Task<void> account_passkey_options(const App& app, const SignedIn& who, http::Response& w, http::Request& r);
// "/account/passkeys": POST (the registration response JSON, with an optional "name" member)
// checks and stores the passkey; answers {"redirect": "/account"}, or {"redirect":
// "/account/recovery-codes/new"} when it is the account's first second factor.
base::Task<void> account_passkey_add(const App& app, const SignedIn& who, http::Response& w, http::Request& r);
// "/account/passkeys/rename": POST (id, name) renames one of the member's passkeys.
base::Task<void> account_passkey_rename(const App& app, const SignedIn& who, http::Response& w, http::Request& r);
// "/account/passkeys/remove": POST (id, current_password) removes one of the member's passkeys.
base::Task<void> account_passkey_remove(const App& app, const SignedIn& who, http::Response& w, http::Request& r);

// "/login/passkey/options": POST gives request options JSON for any discoverable passkey.
base::Task<void> login_passkey_options(const App& app, http::Response& w, http::Request& r);
// "/login/passkey": POST (the authentication response JSON) signs in with the passkey, as a
// sign-in with a password does; answers {"redirect": "/account"} (or the remembered page).
base::Task<void> login_passkey(const App& app, http::Response& w, http::Request& r);

}  // namespace handlers
