"""The complete example of docs/protocol.md, copied out as it stands, against the real relay
and the virtual headset."""

import os
import re
import signal
import sys
import unittest

from relayworld import WAIT, Program, RelayWorld


def example_program():
    """The first Python code block under the guide's "A complete example" heading."""
    with open(os.environ["VANTREL_PROTOCOL_DOC"], encoding="utf-8") as guide:
        text = guide.read()
    section = text[text.index("\n## A complete example\n"):]
    match = re.search(r"\n```python\n(.*?)\n```\n", section, re.S)
    if not match:
        raise AssertionError("no Python block in the guide's complete example")
    return match.group(1) + "\n"


class ProtocolExampleTest(unittest.TestCase):
    def test_the_guide_example_follows_readings_losses_and_the_relays_end(self):
        with RelayWorld() as world:
            script = os.path.join(world.root, "example.py")
            with open(script, "w", encoding="utf-8") as out:
                out.write(example_program())
            relay, port = world.start_relay()
            example = Program([sys.executable, script, str(port)], world.env, watch_stdout=True)
            world.programs.append(example)
            reading = r"^attention \d+ meditation \d+ signal \d+ raw samples [1-9]\d*$"

            # The relay writes an opening's no-contact record to the clients whose
            # configuration it has read by then: the headset comes once the example's has been,
            # which the link-lost record of the missing headset shows.
            example.wait_for(r"^headset lost: waiting for it to come back$")
            sim = world.start_sim()
            example.wait_for(r"^headset connected, no contact yet$", start=example.after)
            example.wait_for(reading, start=example.after)
            sim.signal(signal.SIGUSR2)  # unplugged
            example.wait_for(r"^headset lost: waiting for it to come back$", start=example.after)
            sim.signal(signal.SIGUSR2)  # plugged in again
            example.wait_for(r"^headset connected, no contact yet$", start=example.after)
            example.wait_for(reading, start=example.after)

            relay.stop()
            example.wait_for(r"^the relay closed the connection$", start=example.after)
            self.assertEqual(example.process.wait(WAIT), 0, example.text())


if __name__ == "__main__":
    unittest.main()
