// The stack's start and the virtual interface: packets out through a queue
// and a sender thread, packets in through the stack's input mailbox.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/netstack/lwip_includes.h"
#include "platform/netstack/netstack.h"
#include "platform/netstack/sockets.h"

namespace mervo::netstack {

namespace {

struct CoreLock {
  CoreLock() { LOCK_TCPIP_CORE(); }
  ~CoreLock() { UNLOCK_TCPIP_CORE(); }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

ip4_addr_t to_lwip(std::uint32_t host_order) {
  ip4_addr_t address;
  ip4_addr_set_u32(&address, lwip_htonl(host_order));
  return address;
}

}  // namespace

Status start_stack() {
  static const Status started = [] {
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;
    struct Signal {
      std::mutex* mutex;
      std::condition_variable* ready;
      bool* done;
    } signal{&mutex, &ready, &done};
    tcpip_init(
        [](void* arg) {
          auto* s = static_cast<Signal*>(arg);
          std::lock_guard lock(*s->mutex);
          *s->done = true;
          s->ready->notify_all();
        },
        &signal);
    std::unique_lock lock(mutex);
    if (!ready.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) {
      // The stack thread never answered; the callback would then write to a
      // dead frame, so the process cannot go on safely.
      std::abort();
    }
    return Status();
  }();
  return started;
}

struct Interface::Impl {
  InterfaceOptions options;
  PacketOutput output;
  std::uint32_t address = 0;  // host byte order
  netif* lwip_netif = new netif{};  // see ~Interface for who frees it
  std::string device_name;  // lwIP's name for binding sockets, e.g. "tn0"

  std::mutex queue_mutex;
  std::condition_variable queue_ready;
  std::deque<std::vector<std::uint8_t>> queue;
  bool stopping = false;
  std::thread sender;

  std::atomic<std::uint64_t> packets_out{0}, packets_in{0}, dropped_out{0}, dropped_in{0};

  // Runs on the thread that holds the core lock: copy and queue, never block on the callback.
  void enqueue(const pbuf* p) {
    std::vector<std::uint8_t> packet(p->tot_len);
    pbuf_copy_partial(p, packet.data(), p->tot_len, 0);
    bool was_empty = false;
    {
      std::lock_guard lock(queue_mutex);
      if (queue.size() >= options.output_queue_limit) {
        ++dropped_out;
        return;
      }
      was_empty = queue.empty();
      queue.push_back(std::move(packet));
    }
    if (was_empty) queue_ready.notify_one();  // otherwise the sender is busy and will look again
  }

  void send_loop() {
    std::deque<std::vector<std::uint8_t>> batch;
    for (;;) {
      {
        std::unique_lock lock(queue_mutex);
        queue_ready.wait(lock, [&] { return stopping || !queue.empty(); });
        if (queue.empty()) return;  // stopping and drained
        batch.swap(queue);  // take everything at once: one lock per burst, not per packet
      }
      for (const auto& packet : batch) {
        ++packets_out;
        output(packet);
      }
      batch.clear();
    }
  }

  static err_t output_ip4(struct netif* nif, struct pbuf* p, const ip4_addr_t*) {
    if (nif->state != nullptr) static_cast<Impl*>(nif->state)->enqueue(p);  // else retired: drop
    return ERR_OK;
  }

  static err_t output_ip6(struct netif*, struct pbuf*, const ip6_addr_t*) { return ERR_OK; }  // IPv4 only

  static err_t init_netif(struct netif* nif) {
    auto* self = static_cast<Impl*>(nif->state);
    nif->name[0] = 't';
    nif->name[1] = 'n';
    nif->mtu = static_cast<u16_t>(self->options.mtu);
    nif->output = &Impl::output_ip4;
    nif->output_ip6 = &Impl::output_ip6;
    nif->flags = NETIF_FLAG_LINK_UP;  // a point-to-point link: no ARP, no broadcast
    return ERR_OK;
  }
};

Interface::Interface(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::shared_ptr<Interface>> Interface::create(const InterfaceOptions& options, PacketOutput output) {
  auto parsed = parse_ipv4_endpoint(options.address + ":0");
  if (!parsed.ok()) return Error("interface address " + options.address + ": not an IPv4 address");
  if (options.prefix_length < 0 || options.prefix_length > 32) return Error("interface prefix length out of range");
  if (options.mtu < 576 || options.mtu > 65535) return Error("interface MTU out of range");
  if (!output) return Error("interface needs an output");
  if (auto started = start_stack(); !started.ok()) return started.error();

  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->options.output_queue_limit = std::max<std::size_t>(options.output_queue_limit, 1);
  impl->output = std::move(output);
  impl->address = parsed->address;

  const std::uint32_t mask = options.prefix_length == 0 ? 0 : ~std::uint32_t{0} << (32 - options.prefix_length);
  const ip4_addr_t address = to_lwip(impl->address);
  const ip4_addr_t netmask = to_lwip(mask);
  const ip4_addr_t gateway = to_lwip(0);
  {
    CoreLock lock;
    if (!netif_add(impl->lwip_netif, &address, &netmask, &gateway, impl.get(), &Impl::init_netif, tcpip_input)) {
      delete impl->lwip_netif;
      return Error("interface " + options.address + ": the stack refused it");
    }
    impl->device_name = std::string(impl->lwip_netif->name, 2) + std::to_string(impl->lwip_netif->num);
    if (options.make_default) netif_set_default(impl->lwip_netif);
    netif_set_up(impl->lwip_netif);
  }
  impl->sender = std::thread([raw = impl.get()] { raw->send_loop(); });
  return std::shared_ptr<Interface>(new Interface(std::move(impl)));
}

// Whether another interface of the stack holds this one's address.
static bool address_shared(const netif* self) {
  for (const netif* other = netif_list; other != nullptr; other = other->next) {
    if (other != self && ip4_addr_cmp(netif_ip4_addr(other), netif_ip4_addr(self))) return true;
  }
  return false;
}

Interface::~Interface() {
  {
    CoreLock lock;
    netif_set_down(impl_->lwip_netif);
    if (address_shared(impl_->lwip_netif)) {
      // Removing it would abort every connection with this address, also
      // those of the interface that replaced it: retire it instead (a few
      // hundred bytes stay allocated).
      impl_->lwip_netif->state = nullptr;
      if (netif_default == impl_->lwip_netif) netif_set_default(nullptr);
    } else {
      netif_remove(impl_->lwip_netif);
      // Packets already queued for the stack thread still name this netif:
      // free it from that thread, after them. When the queue is full it stays
      // allocated (a few hundred bytes) rather than risk a stale pointer.
      (void)tcpip_try_callback([](void* n) { delete static_cast<netif*>(n); }, impl_->lwip_netif);
    }
  }
  {
    std::lock_guard lock(impl_->queue_mutex);
    impl_->stopping = true;
  }
  impl_->queue_ready.notify_all();
  impl_->sender.join();
}

bool Interface::input(std::span<const std::uint8_t> packet) {
  const auto destination = ipv4_destination(packet);
  if (!destination || *destination != impl_->address) {
    ++impl_->dropped_in;
    return false;
  }
  // The tunnel may pad a packet; hand the stack only the IP datagram itself.
  const std::size_t length = (static_cast<std::size_t>(packet[2]) << 8) | packet[3];
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(length), PBUF_RAM);
  if (p == nullptr) {
    ++impl_->dropped_in;
    return false;
  }
  pbuf_take(p, packet.data(), static_cast<u16_t>(length));
  if (impl_->lwip_netif->input(p, impl_->lwip_netif) != ERR_OK) {
    pbuf_free(p);
    ++impl_->dropped_in;
    return false;
  }
  ++impl_->packets_in;
  return true;
}

const std::string& Interface::address() const { return impl_->options.address; }
int Interface::mtu() const { return impl_->options.mtu; }
const std::vector<std::string>& Interface::dns_servers() const { return impl_->options.dns_servers; }

InterfaceCounters Interface::counters() const {
  InterfaceCounters c;
  c.packets_out = impl_->packets_out;
  c.packets_in = impl_->packets_in;
  c.dropped_out = impl_->dropped_out;
  c.dropped_in = impl_->dropped_in;
  return c;
}

Result<std::unique_ptr<Listener>> Interface::listen_tcp(std::string_view host_port) {
  auto endpoint = parse_ipv4_endpoint(host_port, true);
  if (!endpoint.ok()) return Error("listen tcp " + std::string(host_port) + ": " + endpoint.error().text());
  return detail::listen_tcp(impl_->device_name, *endpoint);
}

Result<std::unique_ptr<Conn>> Interface::dial_tcp(std::string_view host_port, std::chrono::milliseconds timeout) {
  auto endpoint = parse_ipv4_endpoint(host_port);
  if (!endpoint.ok()) return Error("dial tcp " + std::string(host_port) + ": " + endpoint.error().text());
  return detail::dial_tcp(impl_->device_name, *endpoint, timeout);
}

}  // namespace mervo::netstack
