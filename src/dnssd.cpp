// dnssd: not written yet.
