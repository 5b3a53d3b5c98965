#pragma once
// A production start-up check of the subscription page: the pricing table's ids shipped as
// placeholders ("prctbl_REPLACE_ME", "pk_REPLACE_ME") and must be replaced with the site's own.

namespace app {

// Logs the page file (ui/subscribe_stripe.html) and the placeholders it still holds, if any.
// The server starts either way: only the plans do not show.
void check_pricing_table_page();

}  // namespace app
