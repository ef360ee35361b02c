// rolvane-bare-server: the least a connection-per-request server can do on one Asio loop, as the
// role server's anchor in bench/run: accept, read once, write the role list reply the role server
// would send for its demo roles (the same bytes), close. No decoding, no checks, no limits.
//   rolvane-bare-server   (listens on 127.0.0.1, a free port, printed as "listening on PORT")

#include "role_catalog.h"

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <memory>

namespace {

struct Exchange : std::enable_shared_from_this<Exchange> {
    explicit Exchange(asio::ip::tcp::socket s, const std::string &r) : socket(std::move(s)), reply(r) {}
    void start()
    {
        socket.async_read_some(
            asio::buffer(buffer), [self = shared_from_this()](asio::error_code e, std::size_t) {
                if (e)
                    return;
                asio::async_write(self->socket, asio::buffer(self->reply),
                                  [self](asio::error_code, std::size_t) { self->socket.close(); });
            });
    }
    asio::ip::tcp::socket socket;
    const std::string &reply;
    std::array<char, 4096> buffer{};
};

void accept(asio::ip::tcp::acceptor &acceptor, const std::string &reply)
{
    acceptor.async_accept([&acceptor, &reply](asio::error_code e, asio::ip::tcp::socket socket) {
        if (!e)
            std::make_shared<Exchange>(std::move(socket), reply)->start();
        accept(acceptor, reply);
    });
}

} // namespace

int main()
{
    const auto catalog = rolvane::server::RoleCatalog::demo();
    asio::io_context loop(1);
    asio::ip::tcp::acceptor acceptor(loop, {asio::ip::address_v4::loopback(), 0});
    acceptor.listen(asio::socket_base::max_listen_connections);
    std::printf("listening on %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    accept(acceptor, catalog.listReplyMember());
    loop.run();
}
