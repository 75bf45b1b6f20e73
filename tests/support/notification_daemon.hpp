#pragma once
// A D-Bus session bus of the test's own (dbus-daemon), and a small notification service on it that owns
// org.freedesktop.Notifications, writes down what it is asked to show and can press a notification's
// buttons or take it away as a desktop would; or the desktop's own service, notification-daemon, on it.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// A private session bus; gone with the object.
class PrivateBus {
public:
    explicit PrivateBus(const std::filesystem::path& log);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    // The bus's address, or empty when it did not start.
    const std::string& address() const { return m_address; }

private:
    pid_t m_pid = -1;
    std::string m_address;
};

// One Notify call as the service received it.
struct ReceivedNotification {
    uint32_t number = 0;  // the number the service answered
    std::string app_name;
    uint32_t replaces = 0;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;          // key, title, key, title, ...
    std::map<std::string, std::string> hints;  // each value printed as GVariant text
    int32_t expire_timeout = 0;                // ms; -1: the service's own
};

// notification-daemon (the service tools/run starts) on the bus at `address`, showing its cards on the X
// display `display`; its output appended to `log`. Stopped with the object.
class DesktopNotificationDaemon {
public:
    static constexpr const char* program = "/usr/lib/notification-daemon/notification-daemon";
    DesktopNotificationDaemon(const std::string& address, const std::string& display, const std::filesystem::path& log);
    ~DesktopNotificationDaemon();
    DesktopNotificationDaemon(const DesktopNotificationDaemon&) = delete;
    DesktopNotificationDaemon& operator=(const DesktopNotificationDaemon&) = delete;
    // Whether it owned the service's name on the bus within the wait limit.
    bool owns_name() const { return m_owns_name; }

private:
    pid_t m_pid = -1;
    bool m_owns_name = false;
};

class FakeNotificationDaemon {
public:
    // Connects to the bus at `address` and owns the service's name there; `markup` says whether it
    // announces the "body-markup" capability.
    explicit FakeNotificationDaemon(const std::string& address, bool markup = false);
    ~FakeNotificationDaemon();
    FakeNotificationDaemon(const FakeNotificationDaemon&) = delete;
    FakeNotificationDaemon& operator=(const FakeNotificationDaemon&) = delete;

    bool owns_name();

    std::vector<ReceivedNotification> received();
    // The numbers closed by CloseNotification, in order.
    std::vector<uint32_t> closed_by_client();
    // The numbers on screen: shown and neither closed nor taken away.
    std::vector<uint32_t> on_screen();

    // Waits (up to the wait limit) until `count` notifications were received; the received ones.
    std::vector<ReceivedNotification> wait_for(size_t count);
    // Waits until `count` CloseNotification calls arrived.
    std::vector<uint32_t> wait_for_closes(size_t count);

    // A person pressing the button `action` ("default": the body) of notification `number`; the
    // notification then goes, as desktops do.
    void invoke(uint32_t number, const std::string& action);
    // The next notification is pressed (`action`) before its number is answered: a person quicker than
    // the bus.
    void press_before_answering(const std::string& action);
    // The notification expires (reason 1).
    void expire(uint32_t number);

    // From now on each notification is shown `delay` after its Notify call came, and its number answered
    // then: a slow desktop. The service goes on serving other calls meanwhile.
    void answer_after(std::chrono::milliseconds delay);
    // From now on Notify calls wait, unanswered and not shown, until `release_answers`.
    void hold_answers();
    // Answers the held calls, in the order they came, and answers at once from then on.
    void release_answers();
    // The numbers answered to Notify calls, in the order the answers went out.
    std::vector<uint32_t> answered();
    // Waits until `count` Notify calls were answered; the numbers answered.
    std::vector<uint32_t> wait_for_answers(size_t count);

    // Leaves the bus: the service disappears.
    void quit();

private:
    struct State;
    State* m_state;
};

}  // namespace test_support
