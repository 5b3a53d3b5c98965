#pragma once
// `members -replay-event ID`: handles a kept event of the payment service again, as its delivery
// was (after an outage of ours, say), and records the new outcome. Reads DATABASE_URL,
// STRIPE_SECRET_KEY and STRIPE_API_BASE like the server; mail it queues is sent by the running
// servers. Gives the process's exit status: 0 when the event was handled, else 1.

#include <string>

#include "app/settings.h"

namespace app {

int run_replay_command(const std::string& event_id, const Flags& flags);

}  // namespace app
