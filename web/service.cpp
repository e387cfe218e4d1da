/*
 * Builds the web service. NewServer creates an http::Server from the front-end files, the
 * development flag and the audit logger, binds the pages, and registers installRouteTable as the
 * server's route table. installRouteTable then binds each subsystem's API routes, one call per
 * subsystem.
 */
#include "web/service.hpp"

#include "web/broker/auth_broker.hpp"
#include "web/broker/verify_flow.hpp"
#include "web/generation/generation_proof.hpp"
#include "web/generation/generation_secret.hpp"
#include "web/http/pages.hpp"
#include "web/registration/bootstrap_api.hpp"
#include "web/registration/identity_registration.hpp"
#include "web/registration/identity_registry_api.hpp"
#include "web/registration/server_setup.hpp"
#include "web/store/identity_store_api.hpp"

namespace zuv41::web {

std::unique_ptr<http::Server> NewServer(const http::FileSet& frontend, bool devMode,
                                        const audit::Logger* auditLogger) {
    auto server = std::make_unique<http::Server>(frontend, devMode, auditLogger);
    // The main page and the static files; tests may replace the "/" slot.
    http::installPages(*server);
    // installRouteTable is passed here, not called, so the Server decides when the subsystem
    // routes get bound.
    server->setRouteTable(installRouteTable);
    return server;
}

void installRouteTable(http::Server& server) {
    generation::installProofGenerationAPI(server);
    generation::installSecretGenerationAPI(server);
    store::installIdentityStoreAPI(server);
    broker::installAuthBroker(server);
    broker::installVerifyFlow(server);
    registration::installServerSetup(server);
    registration::installIdentityRegistration(server);
    registration::installIdentityRegistryAPI(server);
    registration::installBootstrapAPI(server);
}

}  // namespace zuv41::web
