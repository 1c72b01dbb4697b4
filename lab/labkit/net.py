"""The lab's hosts: one network namespace per node, all joined to a bridge in
a namespace of the lab's own that has no link to the machine's interfaces.

Addresses are loopback-range (127.A.B.C) on the lab's virtual interfaces only:
route_localnet lets them travel between namespaces, and inside each namespace
only 127.0.0.1 stays local (the operator listener), so every other 127.x
address goes out over the lab interface.
"""

import ipaddress
import json
import os
import subprocess

from . import teardown

LAB_IF = "lab0"
FIRST_GROUP = 10        # node netgroups are 127.10/16, 127.11/16, ...
FIRST_HOSTILE_GROUP = 60


class SetupError(Exception):
    """A condition of the machine that stops the lab before it starts (exit 2)."""


def sh(*args, ns=None, check=True):
    command = ["ip", "netns", "exec", ns, *args] if ns else list(args)
    done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if check and done.returncode != 0:
        raise RuntimeError(f"{' '.join(command)}: {done.stderr.strip() or done.returncode}")
    return done.stdout


def node_address(index, groups):
    """Node i lives in netgroup i mod groups, so neighbours by index differ in /16."""
    group, slot = index % groups, index // groups
    return f"127.{FIRST_GROUP + group}.{1 + slot // 250}.{1 + slot % 250}"


def hostile_address(index, groups):
    group, slot = index % groups, index // groups
    return f"127.{FIRST_HOSTILE_GROUP + group}.{1 + slot // 250}.{1 + slot % 250}"


def check_machine():
    if os.geteuid() != 0:
        raise SetupError("network namespaces need root (run as root, as CI does)")
    for program in ("ip", "tc", "nft"):
        if subprocess.run(["sh", "-c", f"command -v {program}"], capture_output=True).returncode != 0:
            raise SetupError(f"the program {program} is missing (scripts/setup installs it)")


class LabNet:
    def __init__(self, tear: teardown.Teardown, run_id):
        self.tear = tear
        self.prefix = f"{teardown.PREFIX}{run_id}"
        self.bridge_ns = f"{self.prefix}-br"
        self.hosts = {}      # ns -> address
        self.port_of = {}    # ns -> its port on the bridge
        self._port = 0

    def create_bridge(self):
        sh("ip", "netns", "add", self.bridge_ns)
        self.tear.add(self.bridge_ns, lambda: teardown.quiet(["ip", "netns", "del", self.bridge_ns]))
        sh("ip", "-n", self.bridge_ns, "link", "add", "br0", "type", "bridge")
        sh("ip", "-n", self.bridge_ns, "link", "set", "br0", "up")

    def add_host(self, name, address, mbit=None):
        """A namespace with `address` on its lab interface; `mbit` shapes what it sends."""
        ns = f"{self.prefix}-{name}"
        ipaddress.IPv4Address(address)
        assert address.startswith("127.") and address != "127.0.0.1", address
        sh("ip", "netns", "add", ns)
        self.tear.add(ns, lambda: self._remove_host(ns))
        self._port += 1
        port = f"p{self._port}"
        sh("ip", "-n", ns, "link", "add", LAB_IF, "type", "veth", "peer", "name", port, "netns", self.bridge_ns)
        sh("ip", "-n", self.bridge_ns, "link", "set", port, "master", "br0")
        sh("ip", "-n", self.bridge_ns, "link", "set", port, "up")
        sh("sysctl", "-qw", "net.ipv4.conf.all.route_localnet=1", f"net.ipv4.conf.{LAB_IF}.route_localnet=1", ns=ns)
        sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "-n", ns, "addr", "add", f"{address}/32", "dev", LAB_IF)
        sh("ip", "-n", ns, "link", "set", LAB_IF, "up")
        # Only 127.0.0.1 stays on the loopback; the rest of 127/8 is the lab.
        sh("ip", "-n", ns, "route", "del", "local", "127.0.0.0/8", "dev", "lo", "table", "local")
        sh("ip", "-n", ns, "route", "replace", "local", "127.0.0.1", "dev", "lo", "table", "local")
        sh("ip", "-n", ns, "route", "add", "127.0.0.0/8", "dev", LAB_IF, "src", address)
        if mbit:
            self.shape(ns, mbit)
        self.hosts[ns] = address
        self.port_of[ns] = port
        return ns

    # The kernel keeps one IPv4 neighbour table for every network namespace
    # of the machine, capped at gc_thresh3 (1,024) learned entries in all.
    # A 64-node run with hostile hosts fills it alone, and any run beside
    # another one may: new ARP entries are then refused ("neighbor table
    # overflow"), the frames are dropped before they leave the host, and
    # dials fail silently until some entry somewhere expires. Permanent
    # entries are not counted against that cap, so every host learns every
    # other host's MAC address once, at set-up, and never resolves one.
    def pin_neighbours(self):
        macs = {}
        for ns in self.hosts:
            out = sh("ip", "-j", "link", "show", LAB_IF, ns=ns)
            macs[ns] = json.loads(out)[0]["address"]
        for ns in self.hosts:
            lines = "".join(f"neigh replace {address} lladdr {macs[other]} dev {LAB_IF} nud permanent\n"
                            for other, address in self.hosts.items() if other != ns)
            if not lines:
                continue
            done = subprocess.run(["ip", "-n", ns, "-batch", "-"], input=lines, text=True, capture_output=True)
            if done.returncode != 0:
                raise RuntimeError(f"pinning the neighbours of {ns}: {done.stderr.strip()}")

    def _remove_host(self, ns):
        for pid in sh("ip", "netns", "pids", ns, check=False).split():
            try:
                os.kill(int(pid), 9)
            except OSError:
                pass
        teardown.quiet(["ip", "netns", "del", ns])

    def shape(self, ns, mbit, mtu=None):
        """tbf on what the host sends. With `mtu`, the interface's frames and
        the bucket are that small, so even one line of a few frames waits for
        the rate (a slow link for the lab's self-test)."""
        if mtu:
            sh("ip", "-n", ns, "link", "set", LAB_IF, "mtu", str(mtu))
        done = subprocess.run(["ip", "netns", "exec", ns, "tc", "qdisc", "replace", "dev", LAB_IF, "root", "tbf",
                               "rate", f"{mbit}mbit", "burst", str(mtu + 14) if mtu else "64kb",
                               "latency", "60s" if mtu else "200ms"],
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise SetupError(f"tbf is not available in this kernel: {done.stderr.strip()}")

    # Partitions: one table in the bridge's namespace drops every frame
    # between the two sides' ports, so a partition and its heal each take
    # effect at one instant for every host.
    def partition(self, side_a, side_b):
        names = lambda side: ", ".join(f'"{self.port_of[ns]}"' for ns in side)
        rules = (f"table bridge ozlab {{\n"
                 f"  set side_a {{ type ifname; elements = {{ {names(side_a)} }}; }}\n"
                 f"  set side_b {{ type ifname; elements = {{ {names(side_b)} }}; }}\n"
                 f"  chain lab_fwd {{ type filter hook forward priority 0; "
                 f"iifname @side_a oifname @side_b drop; iifname @side_b oifname @side_a drop; }}\n"
                 f"}}\n")
        done = subprocess.run(["ip", "netns", "exec", self.bridge_ns, "nft", "-f", "-"], input=rules, text=True,
                              capture_output=True)
        if done.returncode != 0:
            raise SetupError(f"nftables refused the partition: {done.stderr.strip()}")
        # The bridge namespace's removal takes the table with it.

    def heal(self):
        sh("nft", "delete", "table", "bridge", "ozlab", ns=self.bridge_ns)

    @staticmethod
    def neighbour_table_fulls():
        """How often, machine-wide since boot, the kernel refused a new
        neighbour entry because its one table was full (None if unknown)."""
        try:
            with open("/proc/net/stat/arp_cache") as f:
                header, *rows = f.read().split("\n")
            column = header.split().index("table_fulls")
            return sum(int(row.split()[column], 16) for row in rows if row.strip())
        except (OSError, ValueError, IndexError):
            return None

    @staticmethod
    def interface_bytes(pid):
        """(received, sent) of the lab interface as the process's namespace counts them."""
        try:
            with open(f"/proc/{pid}/net/dev") as f:
                for line in f:
                    name, _, rest = line.partition(":")
                    if name.strip() == LAB_IF:
                        fields = rest.split()
                        return int(fields[0]), int(fields[8])
        except OSError:
            pass
        return None
