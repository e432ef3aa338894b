<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>ControlPanel</name>
    <message>
        <source>Tunvoy</source>
        <translation>Tunvoy</translation>
    </message>
    <message>
        <source>Singers</source>
        <translation>Sänger</translation>
    </message>
    <message>
        <source>Waiting for a phone… open Tunvoy on it</source>
        <translation>Warte auf ein Handy… Tunvoy darauf öffnen</translation>
    </message>
    <message>
        <source>No app? Scan this, or open %1</source>
        <translation>Keine App? Diesen Code scannen oder %1 öffnen</translation>
    </message>
    <message>
        <source>Singers as microphones for games</source>
        <translation>Sänger als Mikrofone für Spiele</translation>
    </message>
    <message>
        <source>Show singer waveforms at the top right of the screen</source>
        <translation>Sänger-Wellenformen oben rechts am Bildschirm zeigen</translation>
    </message>
    <message>
        <source>Settings are saved per phone. Close this window to stop.</source>
        <translation>Einstellungen werden je Handy gespeichert. Zum Beenden dieses Fenster schließen.</translation>
    </message>
    <message>
        <source>Show the join code on the TV</source>
        <translation>Beitrittscode auf dem Fernseher zeigen</translation>
    </message>
    <message>
        <source>Control from your phone</source>
        <translation>Vom Handy aus steuern</translation>
    </message>
    <message>
        <source>New host link</source>
        <translation>Neuer Host-Link</translation>
    </message>
    <message>
        <source>Makes a new host code; the old one stops working at once.</source>
        <translation>Macht einen neuen Host-Code; der alte gilt ab sofort nicht mehr.</translation>
    </message>
    <message>
        <source>Scan this with your phone to control every singer from it. Anyone who scans it can: keep it to yourself. %1</source>
        <translation>Diesen Code mit dem eigenen Handy scannen, um von dort jeden Sänger zu steuern. Das kann jeder, der ihn scannt: nicht weitergeben. %1</translation>
    </message>
</context>
<context>
    <name>JoinCard</name>
    <message>
        <source>Sing with your phone</source>
        <extracomment>The overlay&apos;s card with the QR code of the page for phones without the app.</extracomment>
        <translation>Mit dem Handy mitsingen</translation>
    </message>
</context>
<context>
    <name>Live</name>
    <message>
        <source>Phone %1</source>
        <extracomment>The name of a phone without a nickname; %1 is its singer&apos;s number, 1 to 6.</extracomment>
        <translation>Handy %1</translation>
    </message>
    <message>
        <source>no free singer for phone %1 from %2</source>
        <extracomment>Under the last phone when all six singers are taken: %1 is the turned-away phone&apos;s id (hexadecimal), %2 its network address.</extracomment>
        <translation>kein freier Sängerplatz für Handy %1 von %2</translation>
    </message>
</context>
<context>
    <name>OverlayWindow</name>
    <message>
        <source>Tunvoy overlay</source>
        <translation>Tunvoy-Overlay</translation>
    </message>
</context>
<context>
    <name>RecordRow</name>
    <message>
        <source>Record</source>
        <translation>Aufnehmen</translation>
    </message>
    <message>
        <source>Stop recording</source>
        <translation>Aufnahme beenden</translation>
    </message>
    <message>
        <source>Saving…</source>
        <translation>Wird gespeichert…</translation>
    </message>
</context>
<context>
    <name>SingerPanel</name>
    <message>
        <source>Nickname</source>
        <translation>Spitzname</translation>
    </message>
    <message>
        <source>Voice volume</source>
        <translation>Lautstärke der Stimme</translation>
    </message>
    <message>
        <source>dB</source>
        <translation>dB</translation>
    </message>
    <message>
        <source>Auto-level (sing from farther away)</source>
        <translation>Auto-Pegel (aus größerem Abstand singen)</translation>
    </message>
    <message>
        <source>%</source>
        <translation>%</translation>
    </message>
    <message>
        <source>Noise filter: mute breaths, room noise &amp;&amp; phone taps</source>
        <translation>Rauschfilter: Atem, Raumlärm &amp;&amp; Klopfen stumm</translation>
    </message>
    <message>
        <source>Microphone delay for games: %1 ms</source>
        <extracomment>Beside each phone: the delay from the phone to the singer&apos;s device, which a karaoke game&apos;s microphone delay setting corrects for.</extracomment>
        <translation>Mikrofonverzögerung für Spiele: %1 ms</translation>
    </message>
    <message>
        <source>Datagrams %1 ms, Wi-Fi buffer %2 ms, resampler %3 ms, voice chain %4 ms, output period %5 ms. Not in it: the phone&apos;s own capture and the Wi-Fi&apos;s travel time; the game&apos;s own calibration finds those.</source>
        <translation>Pakete %1 ms, WLAN-Puffer %2 ms, Resampler %3 ms, Stimmkette %4 ms, Ausgabeperiode %5 ms. Nicht enthalten: die Aufnahme im Handy selbst und die Laufzeit im WLAN; die Kalibrierung des Spiels findet sie.</translation>
    </message>
    <message>
        <source>The device&apos;s own stream, as the receiver is on plain JACK: %1 ms.</source>
        <translation>Der eigene Stream des Geräts, da der Empfänger auf reinem JACK läuft: %1 ms.</translation>
    </message>
    <message>
        <source>Noise filter threshold (mutes everything below)</source>
        <translation>Filterschwelle (alles darunter wird stumm)</translation>
    </message>
    <message>
        <source>Reverb</source>
        <translation>Hall</translation>
    </message>
    <message>
        <source>Cut thumps, taps &amp;&amp; breath pops (low cut 110 Hz)</source>
        <translation>Rumpeln, Klopfen &amp;&amp; Plopps filtern (Low-Cut 110 Hz)</translation>
    </message>
    <message>
        <source>Stop feedback howl</source>
        <translation>Rückkopplungspfeifen stoppen</translation>
    </message>
    <message>
        <source>Finds a feedback howl and cuts it out with a narrow notch. Off until you turn it on: now and then it still cuts into a sung note.</source>
        <translation>Findet ein Rückkopplungspfeifen und schneidet es mit einem schmalen Kerbfilter heraus. Aus, bis Sie es einschalten: Ab und zu schneidet es noch in einen gesungenen Ton.</translation>
    </message>
    <message>
        <source>%1 kHz</source>
        <translation>%1 kHz</translation>
    </message>
    <message>
        <source>%1 Hz</source>
        <translation>%1 Hz</translation>
    </message>
    <message>
        <source>feedback notched at %1</source>
        <translation>Rückkopplung ausgefiltert bei %1</translation>
    </message>
    <message>
        <source>gain %1 dB against feedback</source>
        <translation>Pegel %1 dB gegen Rückkopplung</translation>
    </message>
    <message>
        <source>Wi-Fi buffer %1 ms · dropouts %2/s · concealed %3/s</source>
        <extracomment>The status line under a phone&apos;s name: the Wi-Fi buffer in milliseconds (%1), the dropouts of the last second (%2) and the lost or late packets whose hole was filled in the last second (%3).</extracomment>
        <translation>WLAN-Puffer %1 ms · Aussetzer %2/s · überbrückt %3/s</translation>
    </message>
</context>
</TS>
