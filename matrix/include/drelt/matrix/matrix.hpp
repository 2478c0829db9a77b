#pragma once
// The Matrix client layer in one include: protocol records, identifiers, errors, HTTP and the client.
//
//   auto client = Client::create(executor, {.homeserver = "https://host:8448",
//                                           .http = {.trust = http::TlsTrust::exactly({ca_pem})}}).value();
//   auto changes = client->subscribe_session_changes();   // before anything else runs
//   auto login = co_await client->login_password("alice", password, "Дрелт · компьютер");
//   const api::GetState get{room_id, "m.room.name", ""};
//   auto name = co_await client->send(get);                // MxResult<json>
//   if (!name && name.error().not_found()) { ... }         // absent state
//
// Layers, bottom up: error.hpp and ids.hpp; api/ (endpoint records and their JSON forms, no I/O);
// http/ (libcurl on Asio); session.hpp (the session record and its change broadcast); client.hpp.
#include "drelt/matrix/api/account.hpp"
#include "drelt/matrix/api/auth.hpp"
#include "drelt/matrix/api/devices.hpp"
#include "drelt/matrix/api/json_fields.hpp"
#include "drelt/matrix/api/keys.hpp"
#include "drelt/matrix/api/media.hpp"
#include "drelt/matrix/api/request.hpp"
#include "drelt/matrix/api/rooms.hpp"
#include "drelt/matrix/client.hpp"
#include "drelt/matrix/error.hpp"
#include "drelt/matrix/http/http_client.hpp"
#include "drelt/matrix/ids.hpp"
#include "drelt/matrix/session.hpp"
