// The HTTPS connect, the SSTP call set-up and the PPP-and-set-up thread.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "base/tls_trust.h"
#include "tunnel/client.h"
#include "tunnel/ppp_session.h"
#include "tunnel/sstp/sstp_wire.h"

namespace tessaro {

namespace {

Error httpsFailure(Harborline& s, const Error& cause) {
  // The marker sits in the chain so callers can tell transport failures.
  Error marked = Error::WithCauses(cause.message(), {cause, sstpHTTPSConnectError});
  return s.trError("https_connection_failed", {marked}, cause);
}

// `cause` with errSstpHTTPStatus in its chain: its text stays its own and
// reads in the window's language as the cause's does.
Error markedAsRefusal(const Error& cause) {
  auto made = std::make_shared<const ErrorTemplate>(ErrorTemplate{"%v", false, {FormatArg(cause)}});
  return Error::WithTemplate(cause.message(), {cause, errSstpHTTPStatus}, std::move(made));
}

// Each fallback server gets this long for its answer.
constexpr Duration kFallbackLookupLimit = std::chrono::seconds(10);

// A Disconnect closes the connection under the step of the connect that
// waits on it: what ended that step is the connect's own end, not the
// closed connection, reset or end of stream the step met.
Error stoppedOr(const ContextPtr& ctx, const Error& err) {
  Error ended = ctx->err();
  return ended && !errorIs(err, ended) ? ended : err;
}

Duration secondsOr(int64_t seconds, int64_t fallback) {
  return std::chrono::seconds(seconds > 0 ? seconds : fallback);
}

}  // namespace

const Error errSstpHTTPStatus = Error::Sentinel("SSTP request not accepted by the HTTP answer");
const Error errServerIdentityRefused = Error::Sentinel("server identity refused");
const Error errServerClosedConnection = Error::Sentinel("server closed the connection");
const Error errServerRejectedCall = Error::Sentinel("server rejected the call");
const Error errUnexpectedSstpMessage = Error::Sentinel("unexpected SSTP message during the call set-up");

Error Harborline::clientTLSSettings(const ContextPtr& cancel, TlsClientSettings& out) {
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) return Error::New("tls: cannot create context");
  std::shared_ptr<SSL_CTX> ctx(raw, SSL_CTX_free);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  const bool verify = config ? config->VerifyCert : true;
  const bool ownCA = config && !config->CACertFile.empty();
  if (verify) {
    // Read once for the process, from start-up on; a Disconnect pressed
    // while the first read runs ends this wait, not the read.
    if (!trustStore->ready()) logKey(LevelInfo, "CONN", "waiting_for_system_roots");
    auto system = trustStore->roots(cancel);
    if (!system) return system.error();
    if (ownCA) {
      // The profile's CA joins a copy: the shared roots stay the system's.
      auto own = copyTrustStore(system->get());
      if (!own) return own.error();
      SSL_CTX_set_cert_store(raw, *own);
    } else {
      SSL_CTX_set1_cert_store(raw, system->get());
    }
  }
  if (ownCA) {
    auto pem = readCAFile(config->CACertFile);
    if (!pem) return Errorf("read VPN CA: %w", pem.error());
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())),
                                                  BIO_free);
    if (!bio) return Error::New("tls: cannot hold the VPN CA file");
    X509_STORE* store = SSL_CTX_get_cert_store(raw);
    int count = 0;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
      ++count;
    }
    ERR_clear_error();
    if (count == 0) return Error::New("VPN CA file contains no certificates");
  }
  if (config && (!config->CertFile.empty() || !config->KeyFile.empty())) {
    if (SSL_CTX_use_certificate_chain_file(raw, config->CertFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(raw, config->KeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(raw) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      ERR_clear_error();
      return Errorf("tls: failed to load client key pair: %s", buf);
    }
  }
  out.ctx = std::move(ctx);
  out.serverName = serverHost;
  out.verify = verify;
  return {};
}

Error Harborline::Connect() { return connectNewLifecycle(Background()); }

Error Harborline::connectNewLifecycle(ContextPtr ctx) {
  if (!ctx) ctx = Background();
  if (auto err = ctx->err()) return err;
  auto [lifecycle, cancel] = replaceConnectLifecycle(ctx);
  {
    std::unique_lock lock(mutex);
    localShutdown = false;
  }
  return connectWithContext(lifecycle);
}

Error Harborline::connectWithContext(ContextPtr ctx) {
  setCoreState("connecting", "Connecting to SSTP server");
  Error err = [&]() -> Error {
    if (config) {
      if (auto e = config->Validate()) return e;
      if (auto e = prepareAdvancedManagers()) return e;
    }
    if (!ctx) ctx = Background();
    if (auto e = ctx->err()) return e;
    if (isLocalShutdownRequested()) return errConnectionClosing;
    prepareManagementProtectionForConnect("darwin");
    if (auto e = ctx->err()) return e;
    if (isLocalShutdownRequested()) return errConnectionClosing;
    if (auto e = checkRoutePlanBeforeDial()) return e;
    logKey(LevelInfo, "CONN", "connecting_to", serverHost, serverPort);

    if (auto e = establishHTTPSConnectionContext(ctx)) return httpsFailure(*this, stoppedOr(ctx, e));

    sstpConnSession session = currentConnSession();
    if (!isConnSessionCurrent(session)) return stoppedOr(ctx, errConnectionClosing);
    auto teardown = [&](const Error& cause) -> Error {
      Error cleanup = disconnectConnSession(session, true);
      // When the connection was cut first, the teardown above found it no
      // longer current and left the keepalive this connect started.
      stopSstpEchoKeepAliveFor(session);
      if (cleanup) return Error::Join({cause, Errorf("connection cleanup: %w", cleanup)});
      return cause;
    };
    if (auto e = performSstpHandshakeForSession(session)) {
      e = stoppedOr(ctx, e);
      logErrorKey("sstp_handshake_failed", e);
      return teardown(trError("sstp_handshake_failed", {e}, e));
    }
    if (auto e = commitConnectedSession(ctx, session)) return teardown(e);
    logKey(LevelDebug, "CONN", "sstp_connection_success");
    return {};
  }();
  if (err) setCoreState("error", err.message());
  return err;
}

Error Harborline::establishHTTPSConnectionContext(ContextPtr ctx) {
  if (!ctx) ctx = Background();
  const std::string address = joinHostPort(serverHost, static_cast<uint16_t>(serverPort));
  auto dial = WithCancel(ctx);
  auto attempt = beginConnectAttempt(dial.cancel);
  struct Finish {
    Harborline* s;
    sstpConnectAttemptPtr a;
    ~Finish() { s->finishConnectAttempt(a); }
  } finish{this, attempt};
  TlsClientSettings settings;
  if (auto err = clientTLSSettings(dial.ctx, settings)) return err;

  auto dialed = establishConnectionWithDNSFallback(dial.ctx, address, settings);
  if (!dialed) {
    logErrorKey("tls_connection_failed", dialed.error());
    return dialed.error();
  }
  ConnPtr c = *dialed;
  if (!attachConnectingConn(attempt, c)) {
    c->close();
    return errConnectionClosing;
  }
  const Duration timeout = secondsOr(config ? config->Timeout : 0, 30);
  if (auto err = c->setDeadline(std::chrono::steady_clock::now() + timeout)) {
    c->close();
    return Errorf("set SSTP connection deadline: %w", err);
  }
  logKey(LevelDebug, "CONN", "tls_connection_success", address);
  if (c->isTcp()) c->setTcpKeepAlive(secondsOr(config ? config->KeepAlive : 0, 15));

  const std::string correlationId = generateUUID();
  logKey(LevelDebug, "SSTP", "sending_sstp_request", correlationId);
  const std::string request = buildSstpHttpRequest(serverHost, serverPort, correlationId);
  auto written = c->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
  Error writeErr = !written ? written.error() : (*written < request.size() ? ErrShortWrite : Error{});
  if (writeErr) {
    logErrorKey("send_http_request_failed", writeErr);
    c->close();
    return writeErr;
  }

  auto reader = std::make_shared<BufferedReader>(c, 32768);
  auto response = readHttpResponseHead(*reader);
  if (!response) {
    logErrorKey("read_http_response_failed", response.error());
    c->close();
    // An answer that is not HTTP is the server's refusal too.
    if (isNetworkError(response.error())) return response.error();
    return markedAsRefusal(response.error());
  }
  if (response->statusCode != 200) {
    // The status text begins with the code, which the message gives already;
    // a status without a reason phrase leaves no blank at the end.
    const size_t reasonAt = response->status.find(' ');
    const std::string reason = reasonAt == std::string::npos ? std::string() : response->status.substr(reasonAt + 1);
    auto trimmed = [](std::string text) {
      while (!text.empty() && text.back() == ' ') text.pop_back();
      return text;
    };
    const std::string shown = serverTextForDisplay(reason);
    const std::string text = trimmed(tr("http_response_status_error", response->statusCode, shown));
    const BilingualText texts = windowTexts("http_response_status_error", response->statusCode, shown);
    logErrorLine(text, {trimmed(texts.English), trimmed(texts.Chinese)});
    c->close();
    return Error::WithCauses(text, {errSstpHTTPStatus});
  }
  if (auto err = verifyServerIdentity(*response)) {
    c->close();
    return trError("connection_refused", {err, errServerIdentityRefused}, err);
  }
  if (!promoteConnectingConn(attempt, c, reader)) {
    c->close();
    return errConnectionClosing;
  }
  logKey(LevelInfo, "CONN", "server_identity_success");
  return {};
}

Error Harborline::verifyServerIdentity(const HttpResponse& response) {
  const std::string value = response.header("X-VPN-Server-Info");
  if (value.empty()) {
    Error err = trError("missing_server_info_header", {});
    logErrorText(err);
    return err;
  }
  if (value.find(kServerIdentityWord) == std::string::npos) {
    Error err = trError("unauthorized_server", {});
    logErrorText(err);
    return err;
  }
  return {};
}

Result<ConnPtr> Harborline::establishConnectionWithDNSFallback(const ContextPtr& ctx, const std::string& address,
                                                               const TlsClientSettings& settings) {
  const Duration dialLimit = std::chrono::seconds(10);
  auto split = splitHostPort(address);
  if (!split) return Fail(trError("parse_address_failed", {}, split.error()));
  const auto& [host, portText] = *split;
  uint16_t port = static_cast<uint16_t>(std::stoi(portText.empty() ? "0" : portText));

  auto remember = [&](const ConnPtr& c) {
    auto hp = splitHostPort(c->remoteAddress());
    if (hp && isIPLiteral(hp->first)) resolvedServerIP = hp->first;
  };
  auto first = dialTLS(ctx, host, port, settings, dialLimit, dialPath);
  if (first) {
    remember(*first);
    return first;
  }
  const Error& dialErr = first.error();
  if (dialErr.message().find("no such host") == std::string::npos &&
      dialErr.message().find("lookup") == std::string::npos)
    return first;

  logKey(LevelWarn, "CONN", "dns_resolution_failed", dialErr);
  auto resolved = resolveWithFallbackDNS(ctx, host);
  if (!resolved) {
    // Stopped by the caller (a Disconnect): that is the outcome, not the
    // first lookup's time-out.
    if (Error ended = ctx->err()) return Fail(Errorf("dial tcp %s: %w", address, ended));
    logKey(LevelWarn, "CONN", "backup_dns_resolution_failed", resolved.error());
    return Fail(dialErr);
  }
  const std::string newAddress = joinHostPort(*resolved, port);
  logKey(LevelInfo, "CONN", "using_resolved_ip", host, newAddress);
  // The certificate is still checked against the configured name.
  auto second = dialTLS(ctx, *resolved, port, settings, dialLimit, dialPath);
  if (!second) {
    logKey(LevelWarn, "CONN", "ip_connection_failed", second.error());
    return second;
  }
  resolvedServerIP = *resolved;
  logKey(LevelInfo, "CONN", "backup_dns_connection_success");
  return second;
}

Result<std::string> Harborline::resolveWithFallbackDNS(const ContextPtr& ctx, const std::string& name) {
  for (const auto& server : fallbackNameServers) {
    logDebugKey("CONN", "dns.trying_dns_server", server);
    Result<std::string> answer = Fail(Error::New("no answer"));
    auto limited = WithTimeout(ctx ? ctx : Background(), kFallbackLookupLimit);
    // Asked of this one server only, on the session's own sockets (through
    // the selected physical interface when there is one).
    auto sockets = sessionSockets(config, host, "udp");
    NameQuery query;
    query.servers = {server};
    query.timeout = kFallbackLookupLimit;
    auto all = sockets ? sockets->lookup(limited.ctx, name, query)
                       : Result<std::vector<std::string>>(Fail(sockets.error()));
    limited.cancel();
    // The caller's end stops the walk: the next servers would only fail
    // with the same cancellation, each logged as a server that failed.
    if (Error ended = ctx ? ctx->err() : Error{}) return Fail(Errorf("lookup %s: %w", name, ended));
    if (!all) {
      answer = Fail(all.error());
    } else {
      // The first IPv4 address (IPv4-mapped forms count), else the first one.
      answer = all->empty() ? std::string() : all->front();
      for (const auto& a : *all) {
        in_addr v4;
        std::string plain = a.rfind("::ffff:", 0) == 0 ? a.substr(7) : a;
        if (inet_pton(AF_INET, plain.c_str(), &v4) == 1) {
          answer = plain;
          break;
        }
      }
    }
    if (!answer || answer->empty()) {
      Error err = answer ? Error::New("no addresses") : answer.error();
      logDebugKey("CONN", "dns_server_resolution_failed", server, err);
      continue;
    }
    in6_addr v6;
    bool isV6 = inet_pton(AF_INET6, answer->c_str(), &v6) == 1;
    logKey(LevelInfo, "CONN", isV6 ? "dns.resolve_result_ipv6" : "dns.resolve_result_ipv4", server, name, *answer);
    return answer;
  }
  return Fail(trError("dns.all_backup_dns_failed", {}, name));
}

Error Harborline::performSstpHandshakeForSession(const sstpConnSession& session) {
  if (!isConnSessionCurrent(session)) return errConnectionClosing;
  auto reader = acquireConnReader();
  if (!reader) return reader.error();
  if ((*reader)->conn != session.conn || (*reader)->generation != session.generation) return errConnectionClosing;
  if (auto err = connectCall(session, *reader)) return err;

  if (!isConnSessionCurrent(session)) return errConnectionClosing;
  logDebugKey("SSTP", "received_sstp_call_connect_ack");
  if (auto err = sendSstpMessageForSession(session, SSTP_MSG_CALL_CONNECTED)) {
    logErrorKey("send_sstp_connect_ack_failed", err);
    return err;
  }
  if (!isConnSessionCurrent(session)) return errConnectionClosing;
  startSstpEchoKeepAlive();
  if (!isConnSessionCurrent(session)) {
    stopSstpEchoKeepAlive();
    return errConnectionClosing;
  }
  setCoreState("authenticating", "Negotiating PPP authentication");

  PppEnginePtr ppp = getPPPManager();
  if (!isConnSessionCurrent(session)) return errConnectionClosing;
  if (!ppp) return {};
  ppp->prepareForSession(session, advancedSessionDone());
  logDebugKey("PPP", "client.start_ppp_negotiation_lcp");
  auto resultCh = getNetworkConfigurationResultChannel();
  // Datagrams that arrive before this engine's tun device exists are
  // expected, not errors; the marker lasts until the thread ends.
  auto initializing = beginTUNInitialization(ppp, session);
  spawn([this, resultCh, ppp, initializing, session] {
    pppAndSetupThread(resultCh, ppp, session);
    finishTUNInitialization(initializing);
  });
  return {};
}

// The call-connect exchange. The request goes out first exactly as the
// system's own servers expect it (no attributes); a standard server refuses
// that with a Nak, and then the request is sent once more with the
// Encapsulated-Protocol-Id attribute that the protocol requires.
Error Harborline::connectCall(const sstpConnSession& session, const sstpConnReaderPtr& reader) {
  bool retried = false;
  if (auto err = sendSstpMessageForSession(session, SSTP_MSG_CALL_CONNECT_REQUEST)) {
    logErrorKey("send_sstp_connect_failed", err);
    return err;
  }
  for (;;) {
    auto [type, body, err] = receiveSstpMessageFromReader(reader);
    if (!retried && isEndOfStream(err)) {
      // The server accepted the HTTP request and then hung up instead of
      // answering the call.
      err = trError("sstp_server_closed_after_http", {err, errServerClosedConnection});
    }
    if (err) {
      logErrorKey("receive_sstp_message_failed", err);
      return err;
    }
    if (type == SSTP_MSG_CALL_CONNECT_ACK) return {};
    if (type == SSTP_MSG_CALL_CONNECT_NAK && !retried) {
      retried = true;
      auto request = sstpCallConnectRequestWithProtocol();
      const std::span<const uint8_t> parts[1] = {request};
      if (auto e = writeConnSessionBuffers(session, parts)) {
        logErrorKey("send_sstp_connect_failed", e);
        return e;
      }
      logDebugKey("SSTP", "sstp.sending_message_type_length", SSTP_MSG_CALL_CONNECT_REQUEST, request.size());
      continue;
    }
    if (type == SSTP_MSG_CALL_CONNECT_NAK) {
      Error refused = trError("server_rejected_connection", {errServerRejectedCall});
      logErrorText(refused);
      return refused;
    }
    if (type == SSTP_MSG_CALL_ABORT) {
      logErrorKey("received_sstp_call_abort");
      return Translator("en").errorf("sstp.server_aborted_call", {errServerAbortedCall});
    }
    Error unexpected = trError("unexpected_sstp_message_type", {errUnexpectedSstpMessage}, type);
    logErrorText(unexpected);
    return unexpected;
  }
}

void Harborline::pppAndSetupThread(std::shared_ptr<Channel<Error>> resultCh, PppEnginePtr ppp, sstpConnSession session) {
  auto deliver = [&](const Error& e) {
    if (resultCh) resultCh->trySend(e);
  };
  // Why the call ended (the server ended it or broke its framing) is the
  // cause of what fails after it (a cancelled negotiation, a closed
  // connection): the error line says so.
  auto causeOf = [&](const Error& err) {
    Error ended = callEndCause(session);
    if (!ended) return err;
    logEnglishKey(LevelDebug, "PPP", "client.failed_after_call_ended", err);
    return ended;
  };
  // The user's Disconnect (or quit) during the attempt ends the negotiation
  // and the set-up as cancelled; that is what the user asked for, not an
  // error, unless the server had ended the call first.
  auto stoppedByUser = [&](const Error& err) {
    return !callEndCause(session) && connectionLifecycleCancelled() &&
           (errorIs(err, ErrContextCanceled) || isExpectedConnCloseError(err));
  };
  if (auto err = ppp->StartPPPNegotiation()) {
    if (stoppedByUser(err)) {
      logKey(LevelInfo, "PPP", "ppp_negotiation_cancelled");
      deliver(err);
      return;
    }
    err = causeOf(err);
    logErrorKey("ppp_negotiation_failed", err);
    deliver(err);
    return;
  }
  logDebugKey("PPP", "ppp_negotiation_completed");
  Error result;
  bool ran = false;
  {
    std::lock_guard lock(networkSetupMu);
    if (ppp->isStopped() || !IsConnected()) {
      result = errConnectionClosing;
    } else {
      ran = true;
      result = networkSetup->configure(*this, ppp);
    }
  }
  if (!result) {
    logKey(LevelInfo, "NET", "vpn_connection_fully_established");
    deliver({});
    return;
  }
  if (ran) {
    {
      std::unique_lock lock(mutex);
      failedSetupEngine = ppp;
      failedSetupError = result;
    }
    if (Error cleanup = restoreNetworkAfterSetupFailure(result))
      result = Error::Join({result, Errorf("restore network after setup failure: %w", cleanup)});
  }
  if (!ran && stoppedByUser(result)) {
    logKey(LevelInfo, "NET", "network_config_cancelled");
    deliver(result);
    return;
  }
  result = causeOf(result);
  logErrorKey("network_config_failed", result);
  deliver(result);
}

}  // namespace tessaro
