// The one place that includes lwIP. Debian's lwipopts.h declares these four
// hooks without C linkage; declaring them here first gives them C linkage in
// C++ as well, or the link fails.
#pragma once

extern "C" {
void sys_lock_tcpip_core(void);
void sys_unlock_tcpip_core(void);
void sys_check_core_locking(void);
void sys_mark_tcpip_thread(void);
}

#include <lwip/init.h>
#include <lwip/ip4_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/sockets.h>
#include <lwip/tcpip.h>
