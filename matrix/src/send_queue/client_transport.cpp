/*
 * Carries the queue's events and files to the homeserver through the client. Apart from
 * redactions, each send first asks whether the room is encrypted and, if so, seals the event or
 * file before the client gets it. Client and encryptor errors are turned into SendError, whose
 * recoverable flag tells the queue whether to try again or give up.
 */
#include "drelt/matrix/send_queue/client_transport.hpp"

#include "drelt/matrix/api/json_fields.hpp"
#include "drelt/matrix/api/rooms.hpp"

namespace drelt::matrix::send_queue {

namespace asio = boost::asio;

// Transport errors, statuses from 500 up and rate limits may pass, so they are recoverable.
// Anything else, such as a 403 that is no rate limit, would fail the same way again. retry_after
// is set only if a rate limit came with a wait.
SendError send_error_of(const Error& error) {
    SendError out{error.describe(), false, std::nullopt};
    if (error.is_transport() || (error.kind == ErrorKind::Http && error.status >= 500) ||
        (error.kind == ErrorKind::Matrix && error.status >= 500))
        out.recoverable = true;
    if (error.is("M_LIMIT_EXCEEDED") || error.status == 429) {
        out.recoverable = true;
        if (error.retry_after_ms) out.retry_after = Millis(*error.retry_after_ms);
    }
    return out;
}

asio::awaitable<Result<bool, SendError>> ClientTransport::encrypted(const std::string& room_id) {
    if (!encryptor_) co_return false;
    auto is = co_await encryptor_->is_encrypted(room_id);
    // Not knowing is an error and not a "no", or a failed lookup would send plain text into an
    // encrypted room.
    if (!is) co_return fail(send_error_of(is.error()));
    co_return *is;
}

asio::awaitable<Result<std::string, SendError>> ClientTransport::send_event(std::string room_id,
                                                                            std::string txn_id,
                                                                            std::string event_type,
                                                                            json content) {
    // Redactions have their own request and go out unsealed. The target must already be a real
    // event id, which the queue sees to by rewriting "redacts" once the target is sent.
    if (event_type == "m.room.redaction") {
        api::Redact redact{room_id, api::text(content, "redacts"), txn_id,
                           api::opt_string(content, "reason")};
        auto answer = co_await client_->send(redact);
        if (!answer) co_return fail(send_error_of(answer.error()));
        co_return answer->event_id;
    }
    auto enc = co_await encrypted(room_id);
    if (!enc) co_return fail(enc.error());
    // Built as plain first; sealing then replaces type and content, while room and transaction id
    // stay the same.
    api::SendMessage message{room_id, event_type, txn_id, content};
    // Reactions are sealed too: the relation stays outside the envelope, so servers still aggregate them,
    // while the key itself is no business of theirs.
    if (*enc) {
        auto sealed = co_await encryptor_->encrypt_event(room_id, event_type, content);
        if (!sealed) co_return fail(send_error_of(sealed.error()));
        message.type = "m.room.encrypted";
        message.content = std::move(*sealed);
    }
    auto answer = co_await client_->send(message);
    if (!answer) co_return fail(send_error_of(answer.error()));
    co_return answer->event_id;
}

asio::awaitable<Result<json, SendError>> ClientTransport::upload(std::string room_id, std::string bytes,
                                                                 std::string content_type,
                                                                 ProgressFn progress) {
    auto enc = co_await encrypted(room_id);
    if (!enc) co_return fail(enc.error());
    // Holds its own copy of progress, which may be empty.
    http::ProgressFn report = [progress](http::Progress p) {
        if (progress) progress(p.done, p.total);
    };
    // The server gets only ciphertext and a neutral content type. The address is added to the
    // description afterwards, since it is not known until the upload is done.
    if (*enc) {
        timeline::EncryptedBlob blob = encryptor_->encrypt_attachment(bytes);
        auto uri = co_await client_->upload(std::move(blob.ciphertext), "application/octet-stream",
                                            std::nullopt, report);
        if (!uri) co_return fail(send_error_of(uri.error()));
        blob.file["url"] = *uri;
        // The result is {"file": ...} here and {"url": ...} for a plain upload. put_uploaded
        // merges either into the message.
        co_return json{{"file", blob.file}};
    }
    auto uri = co_await client_->upload(std::move(bytes), content_type, std::nullopt, report);
    if (!uri) co_return fail(send_error_of(uri.error()));
    co_return json{{"url", *uri}};
}

}  // namespace drelt::matrix::send_queue
