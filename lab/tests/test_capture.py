"""The capture's reading of frames into envelope lines: the times and bytes of
the lab come from it, so a lost, doubled or misplaced line would change them
without a sign. Frames are built by hand here, as the bridge would see them."""

import os
import socket
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from labkit.capture import Capture, address_array, header_key  # noqa: E402

A, B = "127.10.1.1", "127.11.1.1"
SYN, ACK, FIN = 0x02, 0x10, 0x01


def frame(src, dst, seq, payload=b"", flags=ACK, sport=40000, dport=19444):
    tcp = struct.pack("!HHIIBBHHH", sport, dport, seq, 0, 5 << 4, flags, 65535, 0, 0)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + len(payload), 0, 0, 64, 6, 0,
                     socket.inet_aton(src), socket.inet_aton(dst))
    return b"\x00" * 12 + b"\x08\x00" + ip + tcp + payload


def inventory(byte):
    return b'{"type":"inventory","payload":{"block_hashes":[[' + b",".join([str(byte).encode()] * 32) + b']]}}\n'


class CaptureTest(unittest.TestCase):
    def setUp(self):
        self.capture = Capture("unused", 0.0)
        self.capture.add_node(0, A)
        self.capture.add_node(1, B)

    def feed(self, *frames):
        for t, data in frames:
            self.capture.frame(data, t)

    def test_lines_are_timed_by_their_first_byte_whatever_the_segments_order(self):
        one, two = inventory(1), inventory(2)
        stream = one + two
        cut = len(one) - 5
        self.feed((1.0, frame(A, B, 100, flags=SYN)),
                  # The second segment arrives first, the first one twice.
                  (2.5, frame(A, B, 101 + cut, stream[cut:])),
                  (2.0, frame(A, B, 101, stream[:cut])),
                  (3.0, frame(A, B, 101, stream[:cut])))
        seen = self.capture.seen.inventory[0]
        self.assertEqual(seen, {bytes([1] * 32).hex(): 2.0, bytes([2] * 32).hex(): 2.5})
        self.assertEqual(self.capture.seen.lines, {"inventory": 2})
        self.assertEqual(sum(self.capture.seen.bytes.values()), len(stream))

    def test_a_stream_met_in_its_middle_is_read_from_its_next_line(self):
        self.feed((1.0, frame(A, B, 5000, b'tail of a line"}}\n' + inventory(3))))
        self.assertEqual(list(self.capture.seen.inventory[0]), [bytes([3] * 32).hex()])
        self.assertEqual(self.capture.seen.undecoded, 0)

    def test_a_gap_that_never_fills_restarts_at_a_line_end(self):
        self.feed((1.0, frame(A, B, 0, flags=SYN)))
        # Byte 1 never comes: later segments are held, then given up.
        for k in range(300):
            self.feed((2.0 + k, frame(A, B, 2 + 10 * k, b"x" * 10)))
        self.feed((400.0, frame(A, B, 2 + 3000, b"\n" + inventory(4))))
        self.assertEqual(self.capture.seen.gaps, 1)
        self.assertEqual(list(self.capture.seen.inventory[0]), [bytes([4] * 32).hex()])

    def test_transactions_answering_a_request_count_for_blocks(self):
        request = b'{"type":"get_transactions","payload":{"block_hash":[' + b",".join([b"0"] * 32) + \
            b'],"short_ids":[7]}}\n'
        recipient = "ab" * 32
        self.capture.expect_transfer(recipient)
        answer = b'{"type":"transactions","payload":{"transactions":[{"outputs":[{"address":' + \
            address_array(recipient) + b'}]}]}}\n'
        self.feed((1.0, frame(A, B, 0, flags=SYN, sport=1, dport=2)),
                  (1.0, frame(B, A, 0, flags=SYN, sport=2, dport=1)),
                  (2.0, frame(A, B, 1, request, sport=1, dport=2)),
                  (3.0, frame(B, A, 1, answer, sport=2, dport=1)),
                  (4.0, frame(B, A, 1 + len(answer), answer, sport=2, dport=1)))
        self.assertEqual(self.capture.seen.lines, {"get_transactions": 1, "transactions_for_block": 1,
                                                   "transactions": 1})
        # Only the relay, not the answer to the request, is the node's pooling.
        self.assertEqual(self.capture.seen.transactions, {1: {recipient: 4.0}})

    def test_frames_to_or_from_hosts_that_are_not_nodes_are_not_read(self):
        self.feed((1.0, frame("127.60.1.1", B, 0, inventory(5))), (1.0, frame(A, "127.60.1.1", 0, inventory(6))))
        self.assertEqual(self.capture.seen.lines, {})

    def test_compact_blocks_are_keyed_as_the_heartbeat_list_names_blocks(self):
        header = {"height": 321, "parent": [1] * 32, "timestamp": 99, "miner_public_key": [2] * 32}
        self.assertEqual(header_key(header), (321, "01" * 32, 99, "02" * 32))


if __name__ == "__main__":
    unittest.main()
