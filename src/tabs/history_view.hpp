#pragma once

// Draws the "History" tab with Dear ImGui: the counts, the find field and the list of
// assemblies, of which only the rows on screen are drawn and asked for.

#include "background_thread/background_thread_handle.hpp"
#include "tabs/history.hpp"
#include "tabs/home_view.hpp"

namespace pellion::tabs {

// Marks the rows of assemblies whose report did not go through or whose labels were not all
// printed.
inline constexpr ImU32 kProblemRow = IM_COL32(139, 0, 0, 160);

// Draws the tab into the current ImGui window, from the cursor down. Widgets reported to
// `observer`: "history:find", "history:reprint:<row index>", "history:report:<row index>",
// "history:labels:<row index>".
void draw_history(History& history, background_thread::BackgroundThreadHandle& handle, float scale,
                  const ItemObserver& observer = {});

}  // namespace pellion::tabs
