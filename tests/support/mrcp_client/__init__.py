"""A small MRCP test client (Python 3 standard library only): MRCPv1 over
RTSP, MRCPv2 after a SIP call, RTP audio and RFC 4733 digits, a load mode.
Run it as `python3 tests/support/mrcp_client --help`."""
