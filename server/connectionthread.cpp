#include "server/connectionthread.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

namespace qorvel {

TBaseThread::TBaseThread(const TConnectionSettings& Settings, const std::atomic<bool>* Stop)
    : FSettings(Settings),
      FStop(Stop),
      FThreadID(static_cast<int32_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()) & 0x7FFFFFFF)) {
  FCipher.Initialize(FSettings.EncryptionPassword);
}

TBaseThread::~TBaseThread() = default;

void TBaseThread::CloseConnection() {
  // Shutting the socket down (not closing it) makes a read on another
  // thread return at once and leaves the descriptor to its owner.
  int Socket = FSocket.load();
  if (Socket >= 0) ::shutdown(Socket, SHUT_RDWR);
}

void TBaseThread::HandleReceive(uint16_t /*RequestCode*/, bool /*Callback*/) { FWire.PackInvalidRequest(); }

void TBaseThread::Serve(int Socket, const std::string& RemoteAddress) {
  std::atomic<int32_t>* Handshaking = FSettings.Handshaking;
  if (Handshaking != nullptr && Handshaking->fetch_add(1) >= FSettings.MaxHandshaking) {
    Handshaking->fetch_sub(1);
    return;
  }
  auto HandshakeDone = [&] {
    if (Handshaking != nullptr) Handshaking->fetch_sub(1);
    Handshaking = nullptr;
  };
  int Own = ::dup(Socket);
  if (Own < 0) {
    HandshakeDone();
    return;
  }
  TDataSocket Connection(Own);
  FSocket = Own;
  FClientAddress = RemoteAddress;
  FSessionHandle = 0;
  FCloseAfterSend = false;
  FWire.SetTimeOut(Handshaking != nullptr ? std::min(FSettings.HandshakeTimeOutMs, FSettings.TimeOutMs)
                                          : FSettings.TimeOutMs);
  FWire.SetMaxMessageSize(FSettings.MaxMessageSize);
  FWire.SetCipher(&FCipher);
  FWire.SetEncrypted(false);
  FWire.SetInitializingConnection(true);
  FWire.SetStopFlag(FStop);
  while (Connection.Connected() && (FStop == nullptr || !FStop->load())) {
    if (FWire.Receive(Connection) != woReceived) break;  // silent too long, closed, or malformed
    bool Continue = ProcessReceive(Connection);
    if (Handshaking != nullptr) {
      HandshakeDone();
      FWire.SetTimeOut(FSettings.TimeOutMs);
    }
    if (!Continue) break;
  }
  HandshakeDone();
  FSocket = -1;
  Reset();
}

bool TBaseThread::ProcessReceive(TDataSocket& Socket) {
  try {
    FWire.BeginUnpack();
  } catch (const std::exception&) {
    return false;  // the payload does not fit or does not inflate: drop it
  }
  FWire.SetCompression(FWire.ReceivedHeader().Compression);
  try {
    FWire.SetResultCode(0);
    HandleReceive(FWire.GetReceivedCode(), false);
  } catch (const std::exception& E) {
    FWire.SetResultCode(TWireMessage::ExceptionResultCode(E));
    FWire.BeginPack();
    FWire.PackException(E);
    FWire.EndPack();
  }
  bool Sent = FWire.Send(Socket);
  FWire.SetInitializingConnection(false);
  FWire.ShrinkBuffers();
  return Sent && !FCloseAfterSend;
}

}  // namespace qorvel
