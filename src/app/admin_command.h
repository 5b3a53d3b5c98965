#pragma once
// `members -admin grant NAME` and `members -admin revoke NAME`: make an account an administrator
// of the site, or no longer one, on the database of DATABASE_URL, without the server running.

#include <string>
#include <vector>

namespace app {

// Runs the command (verb "grant" or "revoke", args the account's user name) on url. Prints what
// it did on standard output and gives 0, or names what is wrong on standard error and gives 1.
int run_admin_command(const std::string& url, const std::string& verb, const std::vector<std::string>& args);

}  // namespace app
