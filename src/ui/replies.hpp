#pragma once
// The bodies of the control page's state, preview and log replies. They are kv::Json values, so
// every object's keys come out sorted at every depth. Texts are put as they are; invalid UTF-8 is
// replaced when the value is written with dump_compact, never refused.
#include <cstdint>
#include <string>
#include <vector>

#include "app/status.hpp"
#include "core/json.hpp"
#include "outbox/outbox.hpp"
#include "settings/settings.hpp"

namespace kv {

class AppState;

// A JSON array of strings, in the list's order.
Json strings_to_json_array(const std::vector<std::string>& texts);

// The settings in their settings.json form (no `auto_update_notice` key when there is none,
// `site` null or its object), keys sorted.
Json settings_json(const Settings& settings);

// Puts `clients`: one object per row, its `addons` holding both companion addons (null when not
// installed).
void serialize_client_rows(Json& status, const std::vector<ClientRow>& rows);
// Puts `queued` as an unsigned count.
void status_json_put_queued(Json& status, uint64_t queued);
// Every field of the status; optional values as null when absent.
Json status_json(const Status& status);

// {"data_dir", "platform", "settings", "status"}: the control page's whole view of the app. Takes
// the settings copy, then the status copy, one lock at a time; builds with no lock held.
Json ui_state_json(AppState& state);

// Appends one {"envelope", "file", "state"} object per queue listing row to `items`, in the
// rows' order (`items` becomes an array if it is not one).
void append_outbox_preview_items(std::vector<PreviewItem>&& rows, Json& items);

// A copy of the app log's ring, oldest first, taken under the log lock.
std::vector<std::string> log_ring_lines();
// {"lines": [...]}: the log reply.
Json log_reply_json();

}  // namespace kv
