// Runs the command server on a free port for check_cmd_server.py:
// cmd_server_tool [login=<ms>] [confirm=<ms>] [throttle=<first ms>,<longest ms>]
//                 [holdoff=<first ms>,<longest ms>] [silence=<ms>] [address=<IPv4>]
// (the defaults where not given; loopback unless an address is given). Prints "PORT n" once
// listening, then one line per event and per log line; reads commands from stdin:
//   password <text>      changes the stored password digest
//   broadcast <n> <k>    broadcasts n messages, each a list 257 of k elements that all hold the
//                        message's sequence number (from 1 on); prints the messages alive after
//   live                 prints the messages alive
//   promote              moves every client that has not said hello to logged in (a second
//                        logged-in client, which the protocol itself never admits)
//   clients              one line per client: name, state, messages queued, bytes kept back
//   hold / release       the next logged-in event waits until the release
//   dropsilent           drops the clients silent past their limit
//   quit (or the end of input) stops the server.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <atomic>
#include <vector>

#include "core/server_password.h"
#include "net/cmd_server.h"
#include "net/socket_com.h"
#include "net_test_support.h"

namespace {

std::mutex g_out;

void Print(const char* format, const char* a = "", long b = 0) {
  std::lock_guard<std::mutex> hold(g_out);
  std::printf(format, a, b);
  std::fflush(stdout);
}

void PrintLog(const char* line) { Print("LOG %s", line); }

class Events {
 public:
  explicit Events(SocketCom* com) : com_(com) {
    com->OnLoggedIn.Bind<Events, &Events::LoggedIn>(this);
    com->OnServerConfig.Bind<Events, &Events::ServerConfigCommand>(this);
    com->OnStreamsConfig.Bind<Events, &Events::StreamsConfigCommand>(this);
  }
  void LoggedIn(SocketCom*, ClientSocket* client) {
    Print("LOGGEDIN %s\n", client->Name());
    if (hold_.exchange(false)) WaitForSingleObject(release_, 20000);
  }
  void Hold() {
    ResetEvent(release_);
    hold_ = true;
  }
  void Release() { SetEvent(release_); }
  void ServerConfigCommand(SocketCom*, ClientSocket*, const ServerConfig* config) {
    Print("SERVERCONFIG %s %ld\n", config->format.name, config->format.payloadType);
  }
  void StreamsConfigCommand(SocketCom*, ClientSocket* client, const StreamsConfigTable* table) {
    Print("STREAMS %s %ld\n", table->items[table->count ? table->count - 1 : 0].address,
          long(table->count));
    com_->Reply(client, 258, 0);
  }

 private:
  SocketCom* com_;
  std::atomic<bool> hold_{false};
  HANDLE release_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
};

void Broadcast(SocketCom* com, int count, uint32_t elements) {
  static uint32_t sequence = 0;
  std::vector<uint32_t> words(3 + elements);
  words[0] = 4 + 4 + 4 * elements;
  words[1] = 257;
  words[2] = elements;
  for (int i = 0; i < count; ++i) {
    ++sequence;
    for (uint32_t e = 0; e < elements; ++e) words[3 + e] = sequence;
    CmdMessage* m = CmdMessage::Create(words.data(), uint32_t(words.size() * 4));
    if (m) com->Broadcast(m);
  }
  Print("BROADCAST %s%ld\n", "", CmdMessage::LiveCount());
}

void ListClients(SocketCom* com) {
  std::vector<std::string> lines;
  com->ForEachClient([&](ClientSocket* c) {
    char line[400];
    std::snprintf(line, sizeof(line), "CLIENT %s %d %zu %zu\n", c->Name(), c->GetProtocolState(),
                  c->QueuedCount(), c->KeptBytes());
    lines.push_back(line);
  });
  for (const std::string& line : lines) Print("%s", line.c_str());
  Print("CLIENTS %s%ld\n", "", long(lines.size()));
}

}  // namespace

int main(int argc, char** argv) {
  SetLogSink(PrintLog);
  std::unique_ptr<AppSettings> settings(NewTestSettings());
  ServerConfig* config = settings->GetServerConfig();
  config->port = 0;
  HashServerPassword(config->passwordDigest, kServerPasswordDigestSize, kDefaultServerPassword);
  SocketCom com(settings.get(), TestDspCreate);
  for (int i = 1; i < argc; ++i) {
    const char* value = std::strchr(argv[i], '=');
    if (!value) return 2;
    ++value;
    if (std::strncmp(argv[i], "login=", 6) == 0) {
      com.SetLoginTimeout(DWORD(std::atoi(value)));
    } else if (std::strncmp(argv[i], "confirm=", 8) == 0) {
      com.SetConfirmTimeout(DWORD(std::atoi(value)));
    } else if (std::strncmp(argv[i], "throttle=", 9) == 0) {
      const char* longest = std::strchr(value, ',');
      if (!longest) return 2;
      com.SetLoginThrottle(DWORD(std::atoi(value)), DWORD(std::atoi(longest + 1)));
    } else if (std::strncmp(argv[i], "holdoff=", 8) == 0) {
      const char* longest = std::strchr(value, ',');
      if (!longest) return 2;
      com.SetHelloHoldOff(DWORD(std::atoi(value)), DWORD(std::atoi(longest + 1)));
    } else if (std::strncmp(argv[i], "silence=", 8) == 0) {
      com.SetSilenceTimeout(DWORD(std::atoi(value)));
    } else if (std::strncmp(argv[i], "address=", 8) == 0) {
      com.SetServerAddress(inet_addr(value));
    } else {
      return 2;
    }
  }
  Events events(&com);
  HANDLE thread = nullptr;
  if (!com.StartServer(&thread)) return 3;
  const DWORD start = GetTickCount();
  while (!com.IsListening() && GetTickCount() - start < 10000) Sleep(5);
  if (!com.IsListening()) return 4;
  Print("PORT %s%ld\n", "", com.GetListeningPort());
  char line[300];
  while (std::fgets(line, sizeof(line), stdin)) {
    if (std::strncmp(line, "quit", 4) == 0) break;
    if (std::strncmp(line, "password ", 9) == 0) {
      line[std::strcspn(line, "\r\n")] = 0;
      HashServerPassword(config->passwordDigest, kServerPasswordDigestSize, line + 9);
      Print("PASSWORD%s\n");
    } else if (std::strncmp(line, "broadcast ", 10) == 0) {
      int count = 0;
      unsigned elements = 0;
      if (std::sscanf(line + 10, "%d %u", &count, &elements) == 2) Broadcast(&com, count, elements);
    } else if (std::strncmp(line, "live", 4) == 0) {
      Print("LIVE %s%ld\n", "", CmdMessage::LiveCount());
    } else if (std::strncmp(line, "promote", 7) == 0) {
      long promoted = 0;
      com.ForEachClient([&](ClientSocket* c) {
        if (c->GetProtocolState() == ClientSocket::kConnected) {
          c->SetProtocolState(ClientSocket::kLoggedIn);
          ++promoted;
        }
      });
      Print("PROMOTED %s%ld\n", "", promoted);
    } else if (std::strncmp(line, "clients", 7) == 0) {
      ListClients(&com);
    } else if (std::strncmp(line, "hold", 4) == 0) {
      events.Hold();
      Print("HOLDING%s\n");
    } else if (std::strncmp(line, "release", 7) == 0) {
      events.Release();
    } else if (std::strncmp(line, "dropsilent", 10) == 0) {
      com.DropSilentClients();
      Print("DROPPEDSILENT%s\n");
    }
  }
  com.Stop();
  // The server thread ends at the stop; it must not have ended before it (a 65th connection).
  const DWORD waited = WaitForSingleObject(thread, 30000);
  CloseHandle(thread);
  Print("STOPPED %s%ld\n", "", long(waited == WAIT_OBJECT_0));
  SetLogSink(nullptr);
  return 0;
}
