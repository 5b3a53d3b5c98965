/*
 * Reads the subscription page file at start-up and logs when it cannot be read or still holds
 * either shipped placeholder id; nothing here stops the start.
 */
#include "app/pricing_table_check.h"

#include <fstream>
#include <sstream>
#include <string>

#include "base/log.h"

namespace app {

void check_pricing_table_page() {
  const char* path = "ui/subscribe_stripe.html";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    base::log::line(std::string("The pricing table page ") + path + " could not be read");
    return;
  }
  std::ostringstream text;
  text << in.rdbuf();
  // Only the first MiB (1 << 20 bytes) is searched, so a placeholder past that point is not
  // reported.
  const std::string page = text.str().substr(0, 1 << 20);
  std::string found;
  // Each placeholder found is appended with ", " between them, so a page holding both logs
  // "prctbl_REPLACE_ME, pk_REPLACE_ME".
  for (const char* placeholder : {"prctbl_REPLACE_ME", "pk_REPLACE_ME"}) {
    if (page.find(placeholder) == std::string::npos) continue;
    if (!found.empty()) found += ", ";
    found += placeholder;
  }
  if (found.empty()) return;
  base::log::line(std::string("The pricing table page ") + path + " still holds placeholder ids (" + found +
                  "): the membership plans cannot show until they are replaced with the pricing table id and "
                  "publishable key of the payment service's dashboard");
}

}  // namespace app
