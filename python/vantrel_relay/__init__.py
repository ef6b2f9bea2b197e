"""A client of Vantrel Relay: the readings of an EEG headset as Python dicts.

    import vantrel_relay

    with vantrel_relay.Client(raw=True) as client:
        for record in client:
            if vantrel_relay.is_link_lost(record):
                print("headset lost; readings resume when it is back")
            elif "rawEeg" in record:
                sample = record["rawEeg"]

The client connects to the relay (127.0.0.1:13854 unless told otherwise), sends the
configuration with line mode on, and yields every record the relay sends, in order: raw
samples (with raw=True), blink strengths, the once-a-second full records, the no-contact
record when the headset port opens and the link-lost record when the headset is lost.
Iteration goes on across headset losses; it ends when the relay closes the connection,
unless reconnect=True, which connects again (with a growing wait, up to 5 s) and goes on.
An iteration left with break loses nothing: the next one goes on with the record after the
last one taken.
The records and their fields are described in vantrel-relay-protocol(7).

Standard library only.
"""

import collections
import json
import socket
import time

__all__ = [
    "Client",
    "ProtocolError",
    "LINK_LOST",
    "is_link_lost",
    "is_no_contact",
    "DEFAULT_HOST",
    "DEFAULT_PORT",
]

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 13854

#: The link-lost record: the relay has lost the headset (switched off, out of range, unplugged).
LINK_LOST = {"poorSignalLevel": -1}

_DECODER = json.JSONDecoder()


def is_link_lost(record):
    """Whether `record` is the link-lost record, {"poorSignalLevel": -1}."""
    return record == LINK_LOST


def is_no_contact(record):
    """Whether `record` is a full record saying the headset has no skin contact
    (poorSignalLevel 200): the fixed record sent when the headset port opens, or a reading
    taken while the headset is not worn. Its other values carry no meaning."""
    return "veskor" in record and record.get("poorSignalLevel") == 200


class ProtocolError(ValueError):
    """The relay sent bytes that are no JSON record."""


class Client:
    """One connection to the relay; iterate over it for the records.

    host, port  where the relay listens.
    raw         ask for every raw sample ({"rawEeg": N}, 512 a second) as well; the
                link-lost record goes only to clients that ask for raw samples.
    reconnect   when the relay closes the connection (or cannot be reached), connect again
                instead of ending the iteration; the records the relay sent meanwhile are lost.
    timeout     seconds to wait for the connection and for each arrival of bytes before
                raising TimeoutError; None waits for ever (the relay sends nothing while no
                headset streams, so set it only if silence is a fault for you).
    """

    #: Longest wait between two reconnection attempts, in seconds.
    MAX_RETRY_DELAY = 5.0

    def __init__(self, host=DEFAULT_HOST, port=DEFAULT_PORT, raw=False, reconnect=False,
                 timeout=None):
        self.host = host
        self.port = port
        self.raw = raw
        self.reconnect = reconnect
        self.timeout = timeout
        self._sock = None
        self._forget_unread()

    # The connection.

    def connect(self):
        """Connects and sends the configuration; raises OSError when the relay is not there.
        Iterating connects by itself when this was not called."""
        self.close()
        sock = socket.create_connection((self.host, self.port), timeout=self.timeout)
        try:
            sock.settimeout(self.timeout)
            configuration = {"enableRawOutput": bool(self.raw), "format": "Json",
                             "lineDelimited": True}
            sock.sendall(json.dumps(configuration).encode() + b"\r\n")
        except BaseException:
            sock.close()
            raise
        self._sock = sock
        self._forget_unread()

    def close(self):
        """Closes the connection; iterating afterwards connects again."""
        if self._sock is not None:
            self._sock.close()
            self._sock = None
        self._forget_unread()

    def _forget_unread(self):
        # What was read from the connection and not yet given out: the bytes of a line still
        # coming, the lines after the one being given out, and the records of that one.
        self._pending = b""
        self._lines = collections.deque()
        self._line_records = iter(())

    @property
    def connected(self):
        """Whether a connection is open."""
        return self._sock is not None

    def __enter__(self):
        self.connect()
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    # The records.

    def __iter__(self):
        delay = 0.5
        while True:
            if self._sock is None:
                try:
                    self.connect()
                except OSError:
                    if not self.reconnect:
                        raise
                    time.sleep(delay)
                    delay = min(delay * 2, self.MAX_RETRY_DELAY)
                    continue
            delay = 0.5
            yield from self._records()
            # The relay closed the connection.
            self.close()
            if not self.reconnect:
                return

    def _records(self):
        """The records of the open connection until it ends. What was read and not yet given
        out stays with the client, so an iteration broken off and begun again loses nothing."""
        while True:
            # Not `yield from`: it would close the line's records when this iteration is.
            for record in self._line_records:
                yield record
            if self._lines:
                self._line_records = _decode_line(self._lines.popleft())
                continue
            try:
                chunk = self._sock.recv(65536)
            except (ConnectionResetError, ConnectionAbortedError):
                chunk = b""
            if not chunk:
                return
            lines = (self._pending + chunk).split(b"\n")
            self._pending = lines.pop()
            self._lines.extend(lines)


def _decode_line(line):
    """The records of one line. In line mode a line is one record; a relay without line mode
    ends records with CR LF or a lone CR, or not at all, so what a line holds is read object
    by object."""
    text = line.decode("utf-8", errors="replace")
    try:
        yield json.loads(text)
        return
    except ValueError:
        pass
    at = 0
    while True:
        while at < len(text) and text[at] in " \t\r":
            at += 1
        if at == len(text):
            return
        try:
            record, at = _DECODER.raw_decode(text, at)
        except ValueError as error:
            raise ProtocolError("not a JSON record: %r" % text[at:at + 80]) from error
        yield record
