#include "net/socket_com.h"

#include <process.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "core/app_settings.h"
#include "net/cmd_server.h"
#include "net/stream_sender.h"

bool StreamSenderKind::operator==(const StreamSenderKind& o) const {
  return compressed == o.compressed && payloadType == o.payloadType &&
         deviceRate == o.deviceRate &&
         std::memcmp(destination, o.destination, sizeof(destination)) == 0;
}

SocketCom::SocketCom(AppSettings* settings, OlkDspCreateInstanceFn dspCreate)
    : settings_(settings), dspCreate_(dspCreate), serverAddress_(htonl(INADDR_LOOPBACK)) {
  InitializeCriticalSection(&streamsLock_);
  InitializeCriticalSection(&serverLock_);
  InitializeCriticalSection(&clientsLock_);
  InitializeCriticalSection(&adaptersLock_);
  stopEvent_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  recreateEvent_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  invalidateEvent_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  serverWakeEvent_ = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  helloHoldOff_.SetDelays(kHelloHoldOffMs, kLongestHelloHoldOffMs);
}

SocketCom::~SocketCom() {
  Stop();
  // The callers own the handles they were given; these are our own duplicates.
  for (HANDLE* thread : {&streamsThread_, &serverThread_}) {
    if (!*thread) continue;
    WaitForSingleObject(*thread, INFINITE);
    CloseHandle(*thread);
    *thread = nullptr;
  }
  for (HANDLE event : {stopEvent_, recreateEvent_, invalidateEvent_, serverWakeEvent_})
    if (event) CloseHandle(event);
  ClearAdapterList();
  DeleteCriticalSection(&adaptersLock_);
  DeleteCriticalSection(&clientsLock_);
  DeleteCriticalSection(&serverLock_);
  DeleteCriticalSection(&streamsLock_);
}

// Starts a thread and hands the caller its own handle; we keep a duplicate.
bool StartOwnedThread(unsigned(__stdcall* entry)(void*), void* self, HANDLE* ours, HANDLE* out) {
  HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, entry, self, 0, nullptr));
  if (!thread) return false;
  if (!DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), ours, 0, FALSE,
                       DUPLICATE_SAME_ACCESS))
    *ours = nullptr;
  if (out)
    *out = thread;
  else
    CloseHandle(thread);
  return true;
}

// --- streams

bool SocketCom::StartStreams(HANDLE* thread) {
  if (streamsThread_) {
    // Started again after a stop: the old thread has ended or is ending.
    if (!stop_) return false;
    WaitForSingleObject(streamsThread_, INFINITE);
    CloseHandle(streamsThread_);
    streamsThread_ = nullptr;
    stop_ = false;
    ResetEvent(stopEvent_);
    adaptersListed_ = false;
  }
  EnterCriticalSection(&streamsLock_);
  const StreamsConfigTable* table = settings_->GetStreamsConfig();
  const uint32_t rows = table ? table->count : kChannelCount;
  senders_.assign(rows, nullptr);
  senderKinds_.assign(rows, StreamSenderKind{});
  rowMarked_.assign(rows, 0);
  LeaveCriticalSection(&streamsLock_);
  return StartOwnedThread(StreamsThreadEntry, this, &streamsThread_, thread);
}

void SocketCom::SetDeviceRate(uint32_t hz) { deviceRate_ = hz; }

void SocketCom::RecreateStreams() { SetEvent(recreateEvent_); }

void SocketCom::InvalidateAllStreams() { SetEvent(invalidateEvent_); }

void SocketCom::InvalidateStream(uint32_t row) {
  EnterCriticalSection(&streamsLock_);
  if (row < senders_.size() && senders_[row]) rowMarked_[row] = 1;
  LeaveCriticalSection(&streamsLock_);
}

void SocketCom::SetSenderBuildHook(SenderBuildHook hook) {
  std::shared_ptr<const SenderBuildHook> held;
  if (hook) held = std::make_shared<const SenderBuildHook>(std::move(hook));
  EnterCriticalSection(&streamsLock_);
  buildHook_.swap(held);
  LeaveCriticalSection(&streamsLock_);
}

void SocketCom::SetBlockObserver(BlockObserver observer) {
  EnterCriticalSection(&streamsLock_);
  blockObserver_.swap(observer);
  LeaveCriticalSection(&streamsLock_);
}

void SocketCom::SendToStream(uint32_t row, const float* samples, uint32_t count) {
  EnterCriticalSection(&streamsLock_);
  AbstractServerStreamSocket* taker = nullptr;
  // A sender resamples from the rate it was built for. After a rate change the row keeps its old
  // sender until the streams thread rebuilds it; the new rate's audio would reach the listener
  // at the wrong pitch and pace through it, so it is left out until then. (The channels stop
  // before the rate changes: no block of the old rate follows the change.)
  if (row < senders_.size() && senders_[row] && senders_[row]->IsRunning() &&
      senders_[row]->DeviceRate() == deviceRate_)
    taker = senders_[row];
  if (blockObserver_) blockObserver_(row, count, taker);
  if (taker) taker->PushSamples(samples, count);
  LeaveCriticalSection(&streamsLock_);
}

unsigned __stdcall SocketCom::StreamsThreadEntry(void* self) {
  static_cast<SocketCom*>(self)->StreamsThread();
  return 1;
}

void SocketCom::StreamsThread() {
  const HANDLE events[3] = {stopEvent_, recreateEvent_, invalidateEvent_};
  while (!stop_) {
    const DWORD r = WaitForMultipleObjects(3, events, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0 || r == WAIT_FAILED || stop_) break;
    UpdateStreams(r == WAIT_OBJECT_0 + 2);
  }
}

StreamSenderKind SocketCom::WantedKind(uint32_t row) const {
  StreamSenderKind kind{};
  const ServerConfig* config = settings_->GetServerConfig();
  kind.compressed = config->compressed;
  kind.payloadType = config->format.payloadType;
  kind.deviceRate = deviceRate_;
  const StreamsConfigTable* table = settings_->GetStreamsConfig();
  if (table && row < table->count)
    std::memcpy(kind.destination, table->items[row].address, sizeof(kind.destination));
  return kind;
}

AbstractServerStreamSocket* SocketCom::CreateStreamSocket(const StreamSenderKind& kind) {
  const char* destination = kind.destination;
  // The field may lack a terminator; the sender refuses such a destination.
  char bounded[kStreamAddressSize + 1];
  std::memcpy(bounded, destination, kStreamAddressSize);
  bounded[kStreamAddressSize] = '\0';
  if (kind.compressed == 0)
    return new (std::nothrow) UncompressServerStreamSocket(bounded, kind.deviceRate, dspCreate_,
                                                           kind.payloadType != 96);
  if (kind.payloadType != 0)
    return new (std::nothrow) PcmACompressServerStreamSocket(bounded, kind.deviceRate, dspCreate_);
  return new (std::nothrow) PcmUCompressServerStreamSocket(bounded, kind.deviceRate, dspCreate_);
}

namespace {

// Old senders of an update: each is asked to stop when it is replaced and deleted once its
// thread has ended, so that a sender inside a slow send holds neither the streams lock nor the
// rebuild of the rows after it. The update waits for the rest at its end.
class RetiredSenders {
 public:
  ~RetiredSenders() { DeleteAll(); }
  void Add(AbstractServerStreamSocket* sender) {
    if (!sender) return;
    sender->RequestStop();
    try {
      list_.push_back(sender);
    } catch (const std::bad_alloc&) {
      delete sender;  // no room to keep it: wait for it here
    }
  }
  void DeleteEnded() {
    auto ended = std::partition(list_.begin(), list_.end(),
                                [](AbstractServerStreamSocket* s) { return !s->HasEnded(); });
    for (auto it = ended; it != list_.end(); ++it) delete *it;
    list_.erase(ended, list_.end());
  }
  void DeleteAll() {
    for (AbstractServerStreamSocket* sender : list_) delete sender;
    list_.clear();
  }

 private:
  std::vector<AbstractServerStreamSocket*> list_;
};

}  // namespace

// Builds the senders of the rows that have none, are marked or (checkAll) no longer match the
// format, rate and destination they were built for. The filter designs run outside the streams
// lock and a new sender replaces the old one in one step, so the audio of every other row keeps
// flowing; an unchanged row keeps its sender.
void SocketCom::UpdateStreams(bool checkAll) {
  RetiredSenders retired;
  bool allDone = true;
  for (bool again = true; again && allDone && !stop_;) {
    again = false;
    std::vector<StreamJob> jobs;
    if (!CollectStreamJobs(checkAll, &jobs)) {
      allDone = false;
      break;
    }
    for (auto job = jobs.begin(); job != jobs.end(); ++job) {
      if (stop_) break;
      EnterCriticalSection(&streamsLock_);
      const std::shared_ptr<const SenderBuildHook> hook = buildHook_;  // a copy that cannot throw
      LeaveCriticalSection(&streamsLock_);
      if (hook) (*hook)(job->row, job->kind.deviceRate);
      // A change made during this update (a second rate change while the rows are rebuilt for
      // the first) leaves the rest of its jobs stale: a sender built for a rate that is no
      // longer the receiver's takes no audio. The update starts over from the rows received;
      // a marked row it has not reached stays marked.
      if (!(WantedKind(job->row) == job->kind)) {
        EnterCriticalSection(&streamsLock_);
        for (auto left = job; left != jobs.end(); ++left)
          if (left->marked && left->row < rowMarked_.size()) rowMarked_[left->row] = 1;
        LeaveCriticalSection(&streamsLock_);
        again = true;
        checkAll = true;
        break;
      }
      AbstractServerStreamSocket* sender = CreateStreamSocket(job->kind);
      EnterCriticalSection(&streamsLock_);
      AbstractServerStreamSocket* old = nullptr;
      if (job->row < senders_.size()) {
        old = senders_[job->row];
        senders_[job->row] = sender;
        senderKinds_[job->row] = job->kind;
      } else {
        old = sender;  // the table was freed by a stop meanwhile
      }
      LeaveCriticalSection(&streamsLock_);
      retired.Add(old);
      retired.DeleteEnded();
      if (!sender) {
        allDone = false;
        break;
      }
      if (!sender->IsRunning()) {
        serverState_ = kServerSenderFailed;
        // A row whose destination is refused is that row's fault: the others still get theirs.
        // Any other failure (resources) ends this update; the next event tries again.
        if (!sender->DestinationRejected()) {
          allDone = false;
          break;
        }
      }
    }
  }
  retired.DeleteAll();
  if (allDone && !adaptersListed_ && !stop_) ListNetworkAdapters();
  ++updates_;
}

// The rows to rebuild, the received ones first: their streams are silent until they are
// rebuilt. False when the list cannot be made.
bool SocketCom::CollectStreamJobs(bool checkAll, std::vector<StreamJob>* jobs) {
  bool made = true;
  EnterCriticalSection(&streamsLock_);
  try {
    jobs->reserve(senders_.size());
  } catch (const std::bad_alloc&) {
    made = false;
  }
  for (uint32_t i = 0; made && i < senders_.size(); ++i) {
    const StreamSenderKind wanted = WantedKind(i);
    if (!senders_[i] || rowMarked_[i] || (checkAll && !(senderKinds_[i] == wanted))) {
      jobs->push_back({i, wanted, rowMarked_[i] != 0});
      rowMarked_[i] = 0;
    }
  }
  LeaveCriticalSection(&streamsLock_);
  const StreamsConfigTable* table = settings_->GetStreamsConfig();
  if (made && table)
    std::stable_partition(jobs->begin(), jobs->end(), [table](const StreamJob& job) {
      return job.row < table->count && table->items[job.row].active;
    });
  return made;
}

void SocketCom::DeleteAllStreams() {
  EnterCriticalSection(&streamsLock_);
  std::vector<AbstractServerStreamSocket*> senders;
  senders.swap(senders_);
  senderKinds_.clear();
  rowMarked_.clear();
  LeaveCriticalSection(&streamsLock_);
  // All are asked to stop first: each then waits at most for its own packet in flight.
  for (AbstractServerStreamSocket* sender : senders)
    if (sender) sender->RequestStop();
  for (AbstractServerStreamSocket* sender : senders) delete sender;
}

// --- network adapters

std::vector<NetAdapterAddrs> CollectMulticastAdapters(const IP_ADAPTER_ADDRESSES* first) {
  std::vector<NetAdapterAddrs> list;
  for (const IP_ADAPTER_ADDRESSES* a = first; a; a = a->Next) {
    if (a->Flags & IP_ADAPTER_NO_MULTICAST) continue;
    NetAdapterAddrs entry;
    for (const IP_ADAPTER_MULTICAST_ADDRESS* m = a->FirstMulticastAddress; m; m = m->Next) {
      const sockaddr* address = m->Address.lpSockaddr;
      if (!address || address->sa_family != AF_INET ||
          m->Address.iSockaddrLength < int(sizeof(sockaddr_in)))
        continue;
      uint8_t octets[8] = {};
      std::memcpy(octets, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
      entry.addresses.push_back(*CopyNetAddr(octets));
    }
    if (entry.addresses.empty()) continue;
    if (a->Description) entry.description.assign(a->Description, wcsnlen(a->Description, 511));
    list.push_back(std::move(entry));
  }
  return list;
}

// The new list is built apart and put in place whole, so that the main window, which may read
// the list at any time, never sees it cleared or half-built.
void SocketCom::ListNetworkAdapters() {
  std::vector<NetAdapterAddrs> fresh;
  ULONG size = 0;
  const ULONG first = adapterSource_(AF_UNSPEC, 0, nullptr, nullptr, &size);
  if (first != ERROR_BUFFER_OVERFLOW) {
    if (first == ERROR_NO_DATA)
      LogMessage("No adapter information exists for the local computer.");
    else
      LogMessage("Retrieving addresses associated with the adapters failed, error = %s",
                 FormatErrorCode(first).CStr());
  } else {
    std::vector<uint8_t> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    // The list can grow between the two calls; try again with the size asked for.
    for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
      try {
        buffer.resize(size);
      } catch (...) {
        LogMessage("Allocation of addresses associated with the adapters failed");
        break;
      }
      result = adapterSource_(AF_UNSPEC, 0, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (result == NO_ERROR) {
      try {
        fresh = CollectMulticastAdapters(
            reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()));
        adaptersListed_ = true;
      } catch (const std::bad_alloc&) {
        LogMessage("Allocation of addresses associated with the adapters failed");
      }
    } else if (result != ERROR_BUFFER_OVERFLOW) {
      LogMessage("Retrieving addresses associated with the adapters failed, error = %s",
                 FormatErrorCode(result).CStr());
    }
  }
  // A listing that failed leaves an empty list, as before it.
  EnterCriticalSection(&adaptersLock_);
  adapters_.swap(fresh);
  LeaveCriticalSection(&adaptersLock_);
  OnAdaptersListed(this);
}

void SocketCom::ClearAdapterList() {
  std::vector<NetAdapterAddrs> old;
  EnterCriticalSection(&adaptersLock_);
  adapters_.swap(old);
  LeaveCriticalSection(&adaptersLock_);
}

std::vector<NetAdapterAddrs> SocketCom::GetAdapterList() const {
  std::vector<NetAdapterAddrs> copy;
  EnterCriticalSection(&adaptersLock_);
  try {
    copy = adapters_;
  } catch (const std::bad_alloc&) {
    copy.clear();
  }
  LeaveCriticalSection(&adaptersLock_);
  return copy;
}

// --- stop

void SocketCom::Stop() {
  stop_ = true;
  for (HANDLE event : {stopEvent_, recreateEvent_, invalidateEvent_, serverWakeEvent_})
    if (event) SetEvent(event);
  // The server thread holds the server lock for its whole run: taking it waits for its end.
  EnterCriticalSection(&serverLock_);
  CloseAllClients();
  DeleteListeningSocket();
  LeaveCriticalSection(&serverLock_);
  // The streams thread may be building a sender; it sees the stop flag and ends.
  if (streamsThread_ && GetThreadId(streamsThread_) != GetCurrentThreadId())
    WaitForSingleObject(streamsThread_, INFINITE);
  DeleteAllStreams();
  listening_ = false;
}
