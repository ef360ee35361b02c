#include "backend/backend.h"

#include "backend/exchange.h"
#include "wire/gzip_member.h"

namespace rolvane {

Backend::Backend(QString host_, quint16 port_)
    : host(std::move(host_)), port(port_), exchanges_(std::make_unique<QObject>())
{
}

Backend::~Backend() = default;

void Backend::getRoles(ReplyCallback callback)
{
    sendData(rolesRequestText(), std::move(callback));
}

void Backend::applyChanges(const Assignment &assignment, ReplyCallback callback)
{
    sendData(assignmentRequestText(assignment), std::move(callback));
}

void Backend::sendData(const std::string &request, ReplyCallback callback)
{
    const std::string member = encodeGzipMember(request);
    new Exchange(host, port, QByteArray(member.data(), qsizetype(member.size())), std::move(callback),
                 exchanges_.get());
}

} // namespace rolvane
