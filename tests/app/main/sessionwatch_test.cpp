// The session's sources as the bus delivers them: logind's session properties and the screen savers'
// ActiveChanged, each change passed on once as the window's session codes.
#include "main/sessionwatch.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
const QString kSession = QStringLiteral("org.freedesktop.login1.Session");
}

TEST(SessionWatch, SourcesBecomeCodesEachChangeOnce) {
    std::vector<int> codes;
    TSessionWatch watch([&](int code) { codes.push_back(code); });
    const struct {
        std::function<void()> signal;
        std::vector<int> codesAfter;
    } steps[] = {
        {[&] {
             watch.LogindPropertiesChanged(kSession, {{"LockedHint", true}}, {});
         },
         {7}},
        {[&] { watch.ScreenSaverActiveChanged(true); }, {7}}, // the same lock, told again
        {[&] { watch.ScreenSaverActiveChanged(false); }, {7, 8}},
        {[&] {
             watch.LogindPropertiesChanged(kSession, {{"LockedHint", false}}, {});
         },
         {7, 8}},
        {[&] {
             watch.LogindPropertiesChanged(kSession, {{"Active", false}}, {});
         },
         {7, 8, 2}},
        {[&] {
             watch.LogindPropertiesChanged(kSession, {{"Active", true}, {"LockedHint", true}}, {});
         },
         {7, 8, 2, 1, 7}},
        // Another interface, a property without its value, and others are not the session's changes.
        {[&] {
             watch.LogindPropertiesChanged("org.freedesktop.login1.Seat", {{"LockedHint", false}}, {});
         },
         {7, 8, 2, 1, 7}},
        {[&] { watch.LogindPropertiesChanged(kSession, {}, {"LockedHint"}); }, {7, 8, 2, 1, 7}},
        {[&] {
             watch.LogindPropertiesChanged(kSession, {{"IdleHint", true}}, {});
         },
         {7, 8, 2, 1, 7}},
    };
    int i = 0;
    for (const auto &s : steps) {
        s.signal();
        EXPECT_EQ(codes, s.codesAfter) << "step " << i++;
    }
}

// Without a bus (as on a test machine) the watch stays silent and says so.
TEST(SessionWatch, NoBusNoCodes) {
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    std::vector<int> codes;
    TSessionWatch watch([&](int code) { codes.push_back(code); });
    EXPECT_FALSE(watch.ConnectToBuses());
    EXPECT_TRUE(codes.empty());
}
