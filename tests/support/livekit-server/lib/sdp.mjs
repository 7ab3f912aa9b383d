// The few SDP facts the server reads: which addresses candidates carry, and per media section its
// mid, msid and codec order.

const LOOPBACK = /^(127\.\d+\.\d+\.\d+|::1|localhost)$/;

// "candidate:F 1 udp P ADDRESS PORT typ host ..." (with or without "a=")
export function candidateAddress(candidate) {
  return String(candidate ?? '').replace(/^a=/, '').split(' ')[4] ?? '';
}

export const isLoopbackCandidate = (candidate) => LOOPBACK.test(candidateAddress(candidate));

// The description without candidates that point off this machine.
export function loopbackOnly(sdp) {
  return sdp.split(/\r\n/).filter((line) => !line.startsWith('a=candidate:') || isLoopbackCandidate(line)).join('\r\n');
}

// [{kind, mid, msid: {stream, track}, codecs: [{pt, name, rate, channels, fmtp}]}] in order.
export function mediaSections(sdp) {
  const sections = [];
  let current = null;
  for (const line of sdp.split(/\r?\n/)) {
    if (line.startsWith('m=')) {
      const [kind, , , ...pts] = line.slice(2).split(' ');
      current = { kind, mid: null, msid: null, direction: null, order: pts, rtpmap: new Map(), fmtp: new Map() };
      sections.push(current);
      continue;
    }
    if (!current) continue;
    if (line.startsWith('a=mid:')) current.mid = line.slice(6);
    else if (line.startsWith('a=msid:')) {
      const [stream, track] = line.slice(7).split(' ');
      current.msid = { stream, track };
    } else if (/^a=(sendrecv|sendonly|recvonly|inactive)$/.test(line)) current.direction = line.slice(2);
    else if (line.startsWith('a=rtpmap:')) {
      const m = /^a=rtpmap:(\d+) ([^/]+)\/(\d+)(?:\/(\d+))?/.exec(line);
      if (m) current.rtpmap.set(m[1], { name: m[2].toLowerCase(), rate: Number(m[3]), channels: Number(m[4] ?? 1) });
    } else if (line.startsWith('a=fmtp:')) {
      const m = /^a=fmtp:(\d+) (.*)$/.exec(line);
      if (m) current.fmtp.set(m[1], m[2]);
    }
  }
  return sections.map(({ order, rtpmap, fmtp, ...s }) => ({
    ...s,
    codecs: order.filter((pt) => rtpmap.has(pt)).map((pt) => ({ pt, ...rtpmap.get(pt), fmtp: fmtp.get(pt) ?? '' })),
  }));
}

// The codec names of one audio section in the order offered, e.g. ["red", "opus", ...].
export function audioCodecOrder(sdp, mid) {
  const section = mediaSections(sdp).find((s) => s.kind === 'audio' && s.mid === mid);
  return section ? section.codecs.map((c) => c.name) : [];
}
