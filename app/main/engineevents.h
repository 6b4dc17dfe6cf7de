// The main window's handling of the engine's events (engineevents.cpp: the frame's one subscriber to
// them, bound at start-up before any job runs), the update commands and the status bar's animation.
#pragma once

#include <QPixmap>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace engineevents {

// While notifications are off ("kind_notify" "2") the list of new ids keeps only the newest this many.
inline constexpr size_t kMaxNewArticleIds = 4096;
// The frames of the update animation (status panel 0), drawn once.
const std::vector<QPixmap> &AnimationFrames();
// The new ids appended to the list in ascending order (the positive ones), then, when capped, only the
// highest kMaxNewArticleIds kept.
void AppendNewArticleIds(std::vector<int32_t> &list, std::vector<int32_t> ids, bool capped);

} // namespace engineevents
