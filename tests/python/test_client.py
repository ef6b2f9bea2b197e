"""vantrel_relay.Client and the relay's line mode, against the real relay and the virtual
headset."""

import json
import signal
import socket
import unittest

import vantrel_relay
from relayworld import WAIT, RelayWorld


def take_until(records, done):
    """Records from `records` (a client or an iteration of one) until done(record) holds; the
    records, that one last."""
    taken = []
    for record in records:
        taken.append(record)
        if done(record):
            return taken
    raise AssertionError("the iteration ended after %d records" % len(taken))


def take_samples(records, count):
    """Records from `records` until `count` raw samples have come; the records."""
    taken = []
    for record in records:
        taken.append(record)
        count -= "rawEeg" in record
        if count == 0:
            return taken
    raise AssertionError("the iteration ended after %d records" % len(taken))


def raw_samples(records):
    return [r["rawEeg"] for r in records if "rawEeg" in r]


class ClientTest(unittest.TestCase):
    def setUp(self):
        self.world = RelayWorld()
        self.addCleanup(self.world.close)

    def test_yields_every_record_and_goes_on_across_a_headset_loss(self):
        _, port = self.world.start_relay()
        with vantrel_relay.Client(port=port, raw=True, timeout=WAIT) as client:
            # The relay writes the no-contact record of an opening to the clients whose
            # configuration it has read by then: the headset comes once this one's has been,
            # which the link-lost record of the missing headset shows.
            take_until(client, vantrel_relay.is_link_lost)
            sim = self.world.start_sim("--counting")
            # The relay may repeat the link-lost record while it retries.
            arrival = take_until(client, lambda r: not vantrel_relay.is_link_lost(r))
            self.assertTrue(vantrel_relay.is_no_contact(arrival[-1]), arrival[-1])
            # Over a second of stream, its once-a-second record among the raw samples.
            stream = take_samples(client, 600)
            self.assertTrue(all(isinstance(r, dict) for r in stream))
            self.assertTrue(any("veskor" in r for r in stream), stream[:5])
            # The counting headset numbers its samples: none lost or doubled on the way.
            samples = raw_samples(stream)
            steps = {(b - a) % 65536 for a, b in zip(samples, samples[1:])}
            self.assertEqual(steps, {1})

            sim.signal(signal.SIGUSR2)  # unplugged
            take_until(client, vantrel_relay.is_link_lost)
            sim.signal(signal.SIGUSR2)  # plugged in again
            back = take_until(client, lambda r: "rawEeg" in r)
            # The port's opening is told by the no-contact record before readings resume;
            # the relay may repeat the link-lost record while it retries.
            self.assertTrue(any(vantrel_relay.is_no_contact(r) for r in back), back[:5])
            self.assertTrue(all(vantrel_relay.is_link_lost(r) or vantrel_relay.is_no_contact(r)
                                for r in back[:-1]), back[:5])

    def test_an_iteration_broken_off_and_begun_again_loses_no_record(self):
        self.world.start_sim("--counting")
        _, port = self.world.start_relay()
        with vantrel_relay.Client(port=port, raw=True, timeout=WAIT) as client:
            # One sample an iteration: the others the relay sent with it wait for the next.
            samples = [take_samples(client, 1)[-1]["rawEeg"] for _ in range(300)]
        steps = {(b - a) % 65536 for a, b in zip(samples, samples[1:])}
        self.assertEqual(steps, {1})

    def test_without_raw_output_no_samples_and_no_link_lost_record(self):
        sim = self.world.start_sim()
        _, port = self.world.start_relay()
        with vantrel_relay.Client(port=port, timeout=WAIT) as plain, \
                vantrel_relay.Client(port=port, raw=True, timeout=WAIT) as raw:
            take_until(raw, lambda r: "rawEeg" in r)
            records = take_until(plain, lambda r: "veskor" in r and
                                 not vantrel_relay.is_no_contact(r))
            sim.signal(signal.SIGUSR2)
            take_until(raw, vantrel_relay.is_link_lost)
            sim.signal(signal.SIGUSR2)
            take_until(raw, lambda r: "rawEeg" in r)
            records += take_until(plain, lambda r: "veskor" in r and
                                  not vantrel_relay.is_no_contact(r))
        self.assertFalse([r for r in records if "rawEeg" in r or vantrel_relay.is_link_lost(r)])

    def test_iteration_ends_when_the_relay_closes_the_connection(self):
        self.world.start_sim()
        relay, port = self.world.start_relay()
        with vantrel_relay.Client(port=port, raw=True, timeout=WAIT) as client:
            take_until(client, lambda r: "rawEeg" in r)
            relay.stop()
            for _ in client:
                pass
            self.assertFalse(client.connected)

    def test_reconnect_goes_on_with_the_next_relay(self):
        sim = self.world.start_sim()
        relay, port = self.world.start_relay()
        with vantrel_relay.Client(port=port, raw=True, reconnect=True, timeout=WAIT) as client:
            take_until(client, lambda r: "rawEeg" in r)
            relay.stop()
            # The next relay finds no headset and says so once it has read the configuration
            # the client sends again: no record of the first relay, which never lost the
            # headset, is that one. Records the first relay sent before it ended may still
            # come first.
            sim.signal(signal.SIGUSR2)  # unplugged
            sim.wait_for(r"unplugged: ")
            self.world.start_relay(port)
            take_until(client, vantrel_relay.is_link_lost)
            sim.signal(signal.SIGUSR2)  # plugged in again
            self.assertTrue(vantrel_relay.is_no_contact(
                take_until(client, lambda r: not vantrel_relay.is_link_lost(r))[-1]))
            take_until(client, lambda r: "rawEeg" in r)

    def test_connection_refused_is_an_error_without_reconnect(self):
        _, port = self.world.start_relay()
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        free = probe.getsockname()[1]
        probe.close()
        with self.assertRaises(ConnectionRefusedError):
            vantrel_relay.Client(port=free).connect()
        self.assertNotEqual(free, port)


class LineModeTest(unittest.TestCase):
    """The bytes of line mode, as they come from the socket."""

    def test_every_record_is_one_compact_line_ending_in_lf(self):
        with RelayWorld() as world:
            sim = world.start_sim()
            _, port = world.start_relay()
            with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as sock:
                sock.sendall(b'{"enableRawOutput": true, "format": "Json", '
                             b'"lineDelimited": true}\r\n')
                received = bytearray()

                def read_until(done):
                    while not done():
                        chunk = sock.recv(65536)
                        self.assertTrue(chunk, "the relay closed the connection")
                        received.extend(chunk)

                read_until(lambda: received.count(b'"eegPower"') >= 2)
                sim.signal(signal.SIGUSR2)  # unplugged
                read_until(lambda: b'{"poorSignalLevel":-1}\n' in received)
                sim.signal(signal.SIGUSR2)  # plugged in again
                mark = len(received)
                read_until(lambda: b'"poorSignalLevel":200}\n{"rawEeg"' in received[mark:])

        self.assertNotIn(b"\r", received)
        lines = bytes(received[:received.rindex(b"\n")]).split(b"\n")
        for line in lines:
            record = json.loads(line)
            self.assertIsInstance(record, dict)
            self.assertEqual(json.dumps(record, separators=(",", ":")).encode(), line)
        self.assertIn(b'{"poorSignalLevel":-1}', lines)
        no_contact = [line for line in lines if line.endswith(b'"poorSignalLevel":200}')]
        self.assertTrue(no_contact)
        self.assertTrue(all(b'"veskor":{"attention":0,"meditation":0}' in line
                            for line in no_contact))


if __name__ == "__main__":
    unittest.main()
