#pragma once
// The send queue's transport over the Matrix client: events under their transaction id, redactions,
// and uploads (encrypted in encrypted rooms when an encryptor is given).
#include <memory>

#include "drelt/matrix/client.hpp"
#include "drelt/matrix/send_queue/transport.hpp"
#include "drelt/matrix/timeline/hooks.hpp"

namespace drelt::matrix::send_queue {

// Whether a failed request may succeed when tried again: no answer, a time-out, a server error or a
// rate limit (with the wait the server asked for).
SendError send_error_of(const Error& error);

class ClientTransport : public Transport {
public:
    ClientTransport(std::shared_ptr<Client> client,
                    std::shared_ptr<timeline::RoomEncryptor> encryptor = nullptr)
        : client_(std::move(client)), encryptor_(std::move(encryptor)) {}

    boost::asio::awaitable<Result<std::string, SendError>> send_event(std::string room_id, std::string txn_id,
                                                                      std::string event_type,
                                                                      json content) override;
    boost::asio::awaitable<Result<json, SendError>> upload(std::string room_id, std::string bytes,
                                                           std::string content_type,
                                                           ProgressFn progress) override;

private:
    boost::asio::awaitable<Result<bool, SendError>> encrypted(const std::string& room_id);

    std::shared_ptr<Client> client_;
    std::shared_ptr<timeline::RoomEncryptor> encryptor_;
};

}  // namespace drelt::matrix::send_queue
