// SPDX-License-Identifier: MIT
// Streams a raw PCM file (16-bit little-endian stereo, 44.1 kHz) through node-airtunes2 to one or
// more receivers over UDP, all in step, then ends the stream with TEARDOWN.
//
//   node send.js PCM_FILE HOST:PORT [HOST:PORT...] [--password PW] [--volume 1-100]
//                [--title T] [--artist A] [--album B] [--timeout SECONDS]
//
// The package is found through NODE_PATH (the node_modules directory it was installed in). It
// prints its own chatter on stdout; this script's lines go to stderr, starting "send.js:".
// Exits 0 once the whole file was streamed and every receiver was sent its TEARDOWN; 1 when a
// receiver's session ended before that (the reason the package gave is printed), 2 on bad
// arguments, 3 when the time ran out.
'use strict'

const fs = require('fs')

function say(...words) {
  process.stderr.write('send.js: ' + words.join(' ') + '\n')
}

function usage(message) {
  say(message)
  say('usage: node send.js PCM_FILE HOST:PORT [HOST:PORT...] [--password PW] [--volume 1-100]'
    + ' [--title T] [--artist A] [--album B] [--timeout SECONDS]')
  process.exit(2)
}

const args = { targets: [], password: null, volume: 100, title: null, artist: null, album: null, timeout: 60 }
const argv = process.argv.slice(2)
for (let i = 0; i < argv.length; i++) {
  const a = argv[i]
  if (a.startsWith('--')) {
    const name = a.slice(2)
    if (!(name in args) || name === 'targets' || i + 1 >= argv.length) usage('bad option ' + a)
    args[name] = argv[++i]
  }
  else if (args.file === undefined) {
    args.file = a
  }
  else {
    const colon = a.lastIndexOf(':')
    const port = Number(a.slice(colon + 1))
    if (colon <= 0 || !Number.isInteger(port) || port <= 0 || port > 65535) usage('bad target ' + a)
    args.targets.push({ host: a.slice(0, colon), port: port })
  }
}
if (args.file === undefined || args.targets.length === 0) usage('a PCM file and a target are needed')
args.volume = Number(args.volume)
args.timeout = Number(args.timeout)
// The package takes 0 for its default of 50, so 0 cannot be asked for.
if (!(args.volume >= 1 && args.volume <= 100)) usage('the volume is 1 to 100')
const metadata = args.title !== null || args.artist !== null || args.album !== null

let pcm
try {
  pcm = fs.readFileSync(args.file)
}
catch (e) {
  usage('cannot read ' + args.file + ': ' + e.message)
}
if (pcm.length % 4 !== 0) usage(args.file + ' is not whole 16-bit stereo frames')

const AirTunes = require('node-airtunes2')
const rtsp = require('node-airtunes2/lib/rtsp')
// The RTSP client's states (lib/rtsp.js), by the request it sends in each. Track info is only
// sent while PLAYING.
const RTSP_PLAYING = 5
const requests = {
  0: 'OPTIONS', 1: 'ANNOUNCE', 2: 'SETUP', 3: 'RECORD', 4: 'SET_PARAMETER (volume)', 8: 'SET_PARAMETER (track info)',
  9: 'SET_PARAMETER (artwork)', 12: 'OPTIONS (Digest)', 13: 'POST /auth-setup', 14: 'POST /pair-pin-start',
  15: 'POST /pair-setup-pin', 28: 'SET_PARAMETER (progress)', 29: 'OPTIONS (third)',
}

// Every answer is printed. In its AirPort mode the package goes on after any answer but 401 and
// 453 (when SETUP fails it streams to a port of its own choosing), so any answer other than 200
// and 401 (which the package answers with its Digest) fails the stream here.
const processData = rtsp.Client.prototype.processData
rtsp.Client.prototype.processData = function (blob, raw) {
  const line = blob.split('\r\n')[0]
  const request = requests[this.status] || 'state ' + this.status
  const code = Number((/^RTSP\/1\.0 (\d+)/.exec(line) || [])[1])
  const key = this.targetKey || this.hostip
  say(key + ': ' + request + ' -> ' + line)
  this.lastAnswer = request + ' -> ' + line
  if (/\r\nApple-Response:/i.test(blob) && this.status === 0)
    say(key + ': the receiver signed the Apple-Challenge: the package encrypts the audio with its own AES key')
  if (code !== 200 && code !== 401) {
    say(key + ': the receiver refused ' + request + ' (' + line + ')')
    process.exit(1)
  }
  return processData.call(this, blob, raw)
}

let ending = false // the TEARDOWN is ours from here on
const airtunes = new AirTunes()

const timer = setTimeout(function () {
  say('timed out after', args.timeout, 's')
  process.exit(3)
}, args.timeout * 1000)

const devices = args.targets.map(function (t) {
  const key = t.host + ':' + t.port
  const device = airtunes.add(t.host, { port: t.port, volume: args.volume, password: args.password })
  const state = { key: key, device: device, ready: false }
  device.rtsp.targetKey = key
  // The reason a session ends; 'stopped' is the package's own TEARDOWN.
  device.rtsp.on('end', function (reason, detail) {
    if (ending && reason === 'stopped') return
    say(key + ': the session ended before the stream did:', reason, detail === undefined ? '' : detail)
    // After a 401 to its Digest the package sends an OPTIONS that lacks the blank line ending it
    // and waits, until the receiver closes the idle connection.
    if (device.rtsp.lastAnswer) say(key + ': the last answer was ' + device.rtsp.lastAnswer)
    process.exit(1)
  })
  return state
})

airtunes.on('device', function (key, status) {
  say(key + ':', status)
  if (status === 'ready') {
    const d = devices.find(x => x.key === key)
    if (d) {
      d.ready = true
      say(key + ': receiver ports: server_port=' + d.device.serverPort + ' control_port=' + d.device.controlPort
        + ' timing_port=' + d.device.timingPort)
    }
    if (devices.every(x => x.ready)) setImmediate(whenPlaying)
  }
  else if ((status === 'stopped' && !ending) || status === 'need_password' || status === 'pair_failed') {
    say(key + ': the sender gave up (' + status + ')')
    process.exit(1)
  }
})

airtunes.on('error', function (err) {
  say('sender error:', err && err.stack ? err.stack : err)
  process.exit(1)
})

// After RECORD the client still sends the volume and a progress before it streams: waits for
// that, sends the track info (answered before the first sample), then the audio.
function whenPlaying() {
  if (!devices.every(x => x.device.rtsp && x.device.rtsp.status === RTSP_PLAYING)) {
    setTimeout(whenPlaying, 20)
    return
  }
  if (!metadata) {
    stream()
    return
  }
  let pending = devices.length
  for (const d of devices) {
    airtunes.setTrackInfo(d.key, args.title || '', args.artist || '', args.album || '', function () {
      say(d.key + ': track info answered')
      if (--pending === 0) stream()
    })
  }
}

// Feeds the whole file, as fast as the package's buffer takes it.
function stream() {
  const chunk = 352 * 4 * 16
  let offset = 0
  say('streaming', pcm.length / 4, 'frames')
  airtunes.on('buffer', function (status) {
    if (status === 'end') finish()
  })
  function feed() {
    while (offset < pcm.length) {
      const piece = pcm.subarray(offset, Math.min(offset + chunk, pcm.length))
      offset += piece.length
      if (!airtunes.write(piece)) {
        airtunes.once('drain', feed)
        return
      }
    }
    airtunes.end()
  }
  feed()
}

// The last packet left; the receivers play 2 s behind the sender, so the session ends once they
// have had time to play it.
function finish() {
  say('all audio sent')
  setTimeout(function () {
    ending = true
    airtunes.stopAll(function () {
      say('torn down')
      clearTimeout(timer)
      // The package's packet clock keeps the event loop alive.
      setTimeout(() => process.exit(0), 200)
    })
  }, 2500)
}
