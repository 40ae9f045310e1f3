// SPDX-License-Identifier: MIT
// Streams a raw PCM file (16-bit little-endian stereo, 44.1 kHz) through node-airtunes2 to one or
// more receivers over UDP, all in step, then ends the stream with TEARDOWN.
//
//   node send.js PCM_FILE HOST:PORT [HOST:PORT...] [--password PW] [--volume 1-100]
//                [--title T] [--artist A] [--album B] [--timeout SECONDS] [--airplay2]
//                [--progress SECONDS] [--then-airplay1 PCM_FILE2]
//
//   --airplay2          the package's AirPlay 2 mode, with a TXT record that leads it to transient
//                       pairing: pair-setup, the encrypted RTSP channel, two plist SETUPs and
//                       ChaCha20-Poly1305 audio
//   --progress SECONDS  that far into each stream's audio, a progress update (5 s of 100 s); in the
//                       AirPlay 2 mode the package follows it with a FLUSH, and from then on sends
//                       every audio packet twice
//   --then-airplay1 F   once the first stream is torn down, and a second later, the same sender
//                       streams F to the same receivers in its AirPlay 1 mode
//
// The package is found through NODE_PATH (the node_modules directory it was installed in). It
// prints its own chatter on stdout; this script's lines go to stderr, starting "send.js:", and
// so do the package's errors, with their likely cause when it is a known one.
// Exits 0 once every file was streamed and every receiver was sent its TEARDOWN; 1 when a
// receiver's session ended before that (the reason the package gave is printed) or the package
// failed, 2 on bad arguments, 3 when the time ran out.
'use strict'

const fs = require('fs')

function say(...words) {
  process.stderr.write('send.js: ' + words.join(' ') + '\n')
}

function usage(message) {
  say(message)
  say('usage: node send.js PCM_FILE HOST:PORT [HOST:PORT...] [--password PW] [--volume 1-100]'
    + ' [--title T] [--artist A] [--album B] [--timeout SECONDS] [--airplay2] [--progress SECONDS]'
    + ' [--then-airplay1 PCM_FILE2]')
  process.exit(2)
}

// Options with a value, with their defaults, and options without one.
const args = {
  'targets': [], 'password': null, 'volume': 100, 'title': null, 'artist': null, 'album': null, 'timeout': 60,
  'progress': null, 'then-airplay1': null,
}
const flags = { airplay2: false }
const argv = process.argv.slice(2)
for (let i = 0; i < argv.length; i++) {
  const a = argv[i]
  if (a.startsWith('--')) {
    const name = a.slice(2)
    if (name in flags) {
      flags[name] = true
      continue
    }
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
if (args.progress !== null) {
  args.progress = Number(args.progress)
  if (!(args.progress > 0)) usage('the progress update comes a positive number of seconds into the stream')
}
const metadata = args.title !== null || args.artist !== null || args.album !== null

function readPcm(file) {
  let pcm
  try {
    pcm = fs.readFileSync(file)
  }
  catch (e) {
    usage('cannot read ' + file + ': ' + e.message)
  }
  if (pcm.length % 4 !== 0) usage(file + ' is not whole 16-bit stereo frames')
  return pcm
}

// The streams, one after the other.
const plan = [{ pcm: readPcm(args.file), airplay2: flags.airplay2 }]
if (args['then-airplay1'] !== null) plan.push({ pcm: readPcm(args['then-airplay1']), airplay2: false })

// What the package reads of the receiver's TXT record in its AirPlay 2 mode (lib/device_airtunes.js):
// no 4 in et (that would mean MFi authentication), status flags without the password (bit 7), PIN
// (bit 3) and one-time pairing (bit 9) bits, so that it pairs transiently, and a model that is none
// of those it takes for AirPlay 1 receivers. The rest is what a receiver announces.
const AIRPLAY2_TXT = ['et=0,3,5', 'cn=0,1,2,3', 'sf=0x4', 'am=TestSpeaker1,1', 'ch=2', 'sr=44100', 'ss=16',
  'tp=UDP', 'vs=366.0', 'ft=0x4A7FCA00,0xBC354BD0']

const AirTunes = require('node-airtunes2')
const rtsp = require('node-airtunes2/lib/rtsp')
// The RTSP client's states (lib/rtsp.js), by the request it sends in each. Track info and
// progress are only sent while PLAYING.
const RTSP_PLAYING = 5
const requests = {
  '-1': 'GET /info', '0': 'OPTIONS', '1': 'ANNOUNCE', '2': 'SETUP', '3': 'RECORD', '4': 'SET_PARAMETER (volume)',
  '8': 'SET_PARAMETER (track info)', '9': 'SET_PARAMETER (artwork)', '10': 'POST /pair-verify',
  '11': 'POST /pair-verify', '12': 'OPTIONS (Digest)', '13': 'POST /auth-setup', '14': 'POST /pair-pin-start',
  '15': 'POST /pair-setup-pin', '18': 'POST /pair-setup (M1)', '19': 'POST /pair-setup (M3)',
  '20': 'POST /pair-setup (M5)', '21': 'POST /pair-verify (M1)', '22': 'POST /pair-verify (M3)',
  '23': 'SETUP (session)', '24': 'SETUP (stream)', '25': 'SETPEERS', '26': 'FLUSH', '27': 'GET_PARAMETER (volume)',
  '28': 'SET_PARAMETER (progress)', '29': 'OPTIONS (third)',
}
// The last answer each receiver gave, for the reports of failures.
const lastAnswers = new Map()

// Every answer is printed (with the length of its body, if it has one). In its AirPort mode the
// package goes on after any answer but 401 and 453 (when SETUP fails it streams to a port of its
// own choosing), so any answer other than 200 and 401 (which the package answers with its Digest)
// fails the stream here. The package reads an answer's status line after the body of the answer
// before it (which it keeps as if it were the start of the next answer), as it is here.
const processData = rtsp.Client.prototype.processData
rtsp.Client.prototype.processData = function (blob, raw) {
  const first = blob.split('\r\n')[0]
  const status = /RTSP\/1\.0 (\d+)[^\r\n]*/.exec(first)
  const line = status ? status[0] : 'no status line: ' + JSON.stringify(first.slice(0, 40))
  const request = requests[this.status] || 'state ' + this.status
  const code = status ? Number(status[1]) : 0
  const length = Number((/\r\nContent-Length: *(\d+)/i.exec(blob) || [])[1] || 0)
  const key = this.targetKey || this.hostip
  say(key + ': ' + request + ' -> ' + line + (length > 0 ? ' (' + length + '-byte body)' : ''))
  lastAnswers.set(key, request + ' -> ' + line)
  // In the AirPlay 2 mode the audio is encrypted with the stream's key whatever the answer.
  if (/\r\nApple-Response:/i.test(blob) && this.status === 0 && !this.airplay2)
    say(key + ': the receiver signed the Apple-Challenge: the package encrypts the audio with its own AES key')
  if (!status) {
    say(key + ': the package looks for the status line of an answer in its first line, after the body of the'
      + ' answer before: no body may hold CRLF')
    process.exit(1)
  }
  if (code !== 200 && code !== 401) {
    say(key + ': the receiver refused ' + request + ' (' + line + ')')
    process.exit(1)
  }
  return processData.call(this, blob, raw)
}

// The package opens the event channel (AirPlay 2) while it builds its RECORD, never writes on it,
// and dies on the first byte that comes on it (its handler reads a variable that is unset there):
// that is said here first.
const sendNextRequest = rtsp.Client.prototype.sendNextRequest
rtsp.Client.prototype.sendNextRequest = function (...request) {
  const result = sendNextRequest.apply(this, request)
  const channel = this.eventsocket
  if (channel && !channel.watched) {
    channel.watched = true
    const key = this.targetKey || this.hostip
    channel.prependListener('data', function (data) {
      say(key + ': the receiver wrote on the event channel (' + data.length + ' bytes), where the package dies on'
        + ' any byte')
      process.exit(1)
    })
    channel.prependListener('error', err => say(key + ': the event channel failed: ' + err.message))
  }
  return result
}

// The package throws from its socket handlers on answers it cannot take, and some of its requests
// fail as rejected promises: either ends the run, with the cause when it is a known one.
const knownCrashes = [
  [/server is not authentic/, 'the proof in the receiver\'s pair-setup M4 is not the one the sender computed'],
  [/ERR_MISSING_ARGS/, 'the event channel has no port: the answer to SETUP (session) lacks eventPort'],
]
function packageFailed(how, err) {
  const text = err && err.stack ? err.stack : String(err)
  say('the package ' + how + ': ' + text)
  for (const [pattern, cause] of knownCrashes) {
    if (pattern.test(text)) say('likely cause: ' + cause)
  }
  for (const [key, answer] of lastAnswers) say(key + ': the last answer was ' + answer)
  process.exit(1)
}
process.on('uncaughtException', err => packageFailed('threw', err))
process.on('unhandledRejection', err => packageFailed('failed', err))

const airtunes = new AirTunes()
// The stream being sent: its devices (one per target), and whether its TEARDOWN has begun.
let current = null

const timer = setTimeout(function () {
  say('timed out after', args.timeout, 's')
  process.exit(3)
}, args.timeout * 1000)

function once(f) {
  let called = false
  return function () {
    if (called) return
    called = true
    f()
  }
}

// Adds the targets for one stream; it starts once every receiver is ready.
function begin(index) {
  const stream = { index: index, pcm: plan[index].pcm, airplay2: plan[index].airplay2, ending: false,
    started: false, devices: [] }
  current = stream
  airtunes.reset()
  say('stream ' + (index + 1) + ' of ' + plan.length + ': AirPlay ' + (stream.airplay2 ? 2 : 1))
  stream.devices = args.targets.map(function (t) {
    const key = t.host + ':' + t.port
    const options = { port: t.port, volume: args.volume, password: args.password }
    if (stream.airplay2) {
      options.airplay2 = true
      options.txt = AIRPLAY2_TXT
    }
    const device = airtunes.add(t.host, options)
    if (stream.airplay2 && !(device.airplay2 && device.transient && device.mode === 0)) {
      say(key + ': the TXT record does not lead the package to transient pairing (airplay2 ' + device.airplay2
        + ', transient ' + device.transient + ', mode ' + device.mode + ')')
      process.exit(2)
    }
    const state = { key: key, device: device, ready: false, progressAnswered: false }
    device.rtsp.targetKey = key
    // The reason a session ends; 'stopped' is the package's own TEARDOWN.
    device.rtsp.on('end', function (reason, detail) {
      if (stream.ending && reason === 'stopped') return
      say(key + ': the session ended before the stream did:', reason, detail === undefined ? '' : detail)
      // After a 401 to its Digest the package sends an OPTIONS that lacks the blank line ending it
      // and waits, until the receiver closes the idle connection.
      if (lastAnswers.has(key)) say(key + ': the last answer was ' + lastAnswers.get(key))
      process.exit(1)
    })
    return state
  })
}

airtunes.on('device', function (key, status) {
  say(key + ':', status)
  const stream = current
  if (status === 'ready') {
    // In the AirPlay 2 mode every FLUSH answer makes the device ready again.
    const d = stream.devices.find(x => x.key === key)
    if (d && !d.ready) {
      d.ready = true
      say(key + ': receiver ports: server_port=' + d.device.serverPort + ' control_port=' + d.device.controlPort
        + ' timing_port=' + d.device.timingPort)
    }
    if (!stream.started && stream.devices.every(x => x.ready)) {
      stream.started = true
      setImmediate(() => whenPlaying(stream))
    }
  }
  else if ((status === 'stopped' && !stream.ending) || status === 'need_password' || status === 'pair_failed') {
    say(key + ': the sender gave up (' + status + ')')
    process.exit(1)
  }
})

airtunes.on('error', function (err) {
  say('sender error:', err && err.stack ? err.stack : err)
  process.exit(1)
})

airtunes.on('buffer', function (status) {
  if (status === 'end' && current) finish(current)
})

// Calls f once every device of the stream is PLAYING (after RECORD the client still sends the
// volume and a progress, and in the AirPlay 2 mode a FLUSH, before it streams).
function whenAllPlaying(stream, f) {
  if (!stream.devices.every(x => x.device.rtsp && x.device.rtsp.status === RTSP_PLAYING)) {
    setTimeout(() => whenAllPlaying(stream, f), 20)
    return
  }
  f()
}

// Sends the track info (answered before the first sample), then the audio.
function whenPlaying(stream) {
  whenAllPlaying(stream, function () {
    if (!metadata) {
      feed(stream)
      return
    }
    let pending = stream.devices.length
    for (const d of stream.devices) {
      airtunes.setTrackInfo(d.key, args.title || '', args.artist || '', args.album || '', once(function () {
        say(d.key + ': track info answered')
        if (--pending === 0) feed(stream)
      }))
    }
  })
}

// Feeds the whole file, as fast as the package's buffer takes it; the progress update comes that
// far into the audio, when it was asked for.
function feed(stream) {
  const chunk = 352 * 4 * 16
  const pcm = stream.pcm
  let offset = 0
  say('streaming', pcm.length / 4, 'frames')
  if (args.progress !== null) setTimeout(() => updateProgress(stream), args.progress * 1000)
  function more() {
    while (offset < pcm.length) {
      const piece = pcm.subarray(offset, Math.min(offset + chunk, pcm.length))
      offset += piece.length
      if (!airtunes.write(piece)) {
        airtunes.once('drain', more)
        return
      }
    }
    airtunes.end()
  }
  more()
}

function updateProgress(stream) {
  if (stream.ending) return
  whenAllPlaying(stream, function () {
    say('progress update: 5 s of 100 s')
    for (const d of stream.devices) {
      airtunes.setProgress(d.key, 5, 100, once(function () {
        d.progressAnswered = true
        say(d.key + ': progress answered')
      }))
    }
  })
}

// The last packet left; the receivers play 2 s behind the sender, so the session ends once they
// have had time to play it. The next stream follows a second after the TEARDOWN.
function finish(stream) {
  say('all audio sent')
  setTimeout(function () {
    if (args.progress !== null) {
      for (const d of stream.devices) {
        if (!d.progressAnswered) {
          say(d.key + ': the progress update was not answered before the stream ended')
          process.exit(1)
        }
      }
    }
    stream.ending = true
    airtunes.stopAll(function () {
      say('torn down')
      if (stream.index + 1 < plan.length) {
        setTimeout(() => begin(stream.index + 1), 1000)
        return
      }
      clearTimeout(timer)
      // The package's packet clock keeps the event loop alive.
      setTimeout(() => process.exit(0), 200)
    })
  }, 2500)
}

begin(0)
