#pragma once
// Dial-up networking: the system's NetworkManager connection profiles, listed, brought up and taken down
// through nmcli run with an argument vector (never a shell). Where nmcli is missing a null dialer lists
// nothing and dials nothing.

#include <memory>
#include <string>
#include <vector>

namespace platform {

// One dialer per fetch run; not thread-safe. Destroying it hangs up what it dialled.
class TDialer {
public:
    virtual ~TDialer() = default;
    // The names of the connections the system knows.
    virtual std::vector<std::string> Connections() = 0;
    // Starts bringing `name` up and returns at once; the caller does not wait for the line.
    virtual void Dial(const std::string& name) = 0;
    // Takes down what Dial brought up; nothing when nothing was dialled.
    virtual void HangUp() = 0;
};

// The nmcli dialer when nmcli is on the PATH, else the null dialer.
std::unique_ptr<TDialer> MakeDialer();

}  // namespace platform
