#pragma once

// Draws the "History" tab with Dear ImGui: the counts, the find field and the list of
// assemblies, of which only the rows on screen are drawn and asked for.

#include "background_thread/background_thread_handle.hpp"
#include "tabs/history.hpp"
#include "tabs/home_view.hpp"

namespace pellion::tabs {

// Marks the rows of assemblies whose report did not go through or whose labels were not
// printed (models::has_problem).
inline constexpr ImU32 kProblemRow = IM_COL32(139, 0, 0, 160);
// Marks the rows of the product serial a scanned label looked up.
inline constexpr ImU32 kFoundRow = IM_COL32(30, 80, 160, 255);

// Draws the tab into the current ImGui window, from the cursor down; rows are judged as of
// `now`. Widgets reported to `observer`: "history:find", "history:scanned" (the words beside
// the field after a scanned label), and per row index "history:reprint:<i>",
// "history:report:<i>", "history:labels:<i>", "history:product-sn:<i>", "history:board:<i>",
// "history:found:<i>" (the row a scanned label found).
void draw_history(History& history, background_thread::BackgroundThreadHandle& handle,
                  models::RecordTime now, float scale, const ItemObserver& observer = {});

}  // namespace pellion::tabs
