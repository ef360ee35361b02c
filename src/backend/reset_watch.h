#pragma once
// Tells a reset by the server from an orderly close. QTcpSocket reports both as "remote host
// closed" and has closed its descriptor by then, so this keeps a second descriptor of the same
// connection and reads the connection's TCP state from it.

#include <QtGlobal>

namespace rolvane {

class ResetWatch {
public:
    ResetWatch() = default;
    ~ResetWatch();
    ResetWatch(const ResetWatch &) = delete;
    ResetWatch &operator=(const ResetWatch &) = delete;

    // Starts watching a connected socket.
    void watch(qintptr socketDescriptor);
    // True when the server reset the connection. Only Linux can tell; elsewhere always false, so a
    // reset there counts as a close.
    bool wasReset() const;
    // Lets the connection go; closing the last descriptor ends it like QTcpSocket's own close.
    void release();

private:
    int fd_ = -1;
};

} // namespace rolvane
