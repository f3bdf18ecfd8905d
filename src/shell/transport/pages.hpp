// The front end's files as the transport serves them: pages under the content policy with a fresh nonce, built files cached.
#pragma once

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace shell::assets {
class AssetTable;
}

namespace shell::transport {

// Answers a GET outside /ipc from the embedded front end, by the asset rules; 404 "Not found"
// for what it does not hold. Built files are cached for good only where `own_address`: at an
// address of this run alone, which no other program served before and none can after.
void serve_asset(const assets::AssetTable& table, const httplib::Request& req, httplib::Response& res,
                 bool own_address);

// Answers a request for a service worker's script: no page of ours registers one, so one that
// updates here was registered by another program that held the port; its replacement removes
// itself and reloads the pages it held.
void serve_worker_removal(httplib::Response& res);

}  // namespace shell::transport
