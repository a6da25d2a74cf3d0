<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="en">
<context>
    <name>Catalogue</name>
    <message>
        <source>Traceroute</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Network Information</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>ICMP Ping</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>UDP Ping</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>DNS</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>NAT Binding Timeout</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>NAT Binding Stress</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>SIP ALG</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>UDP Stream</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Bandwidth</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Reverse Traceroute</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>TCP</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Latency Under Load</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>CustomerMainWindow</name>
    <message>
        <source>Network Test</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Test</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Tests Run</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unknown</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>DNS</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Ping</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Next Test</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>System</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Passphrase</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>System Code</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Version</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Network</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Local IP Address</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Local MAC Address</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Gateway IP Address</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Gateway MAC Address</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&amp;Show %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&amp;Copy System Code to Clipboard</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&amp;Launch pre-qualification test</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&amp;Quit %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Testing...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Connected and ready</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Disconnected. %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Disabled</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot reach the provider, next try at %1
Error Code %2</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The provider&apos;s server is not answering as expected, next try at %1
Error Code %2</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Not read yet: the network is read with the next tests.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Paused by your provider, next check at %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>No tests while paused.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>DNS failed: %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Ping failed: %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Waiting for the results of the tests.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>no answer from the server</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>the server refused it</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>the server cannot be reached</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>the server is busy</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>only partly measured</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>No network connection: this computer has no local address.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The hardware address of this computer could not be read.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>No gateway found: this computer has no default route.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The gateway did not tell its hardware address.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>Pelm</name>
    <message>
        <source>Started</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Done</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Error %1: %2</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Error %1</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ZentoRebrandingDialog</name>
    <message>
        <source>Korvo View has been updated</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>We&apos;ve rebranded Korvo View to Zento Network Test, read &lt;a href=&quot;https://www.zento.example/blog/korvo-view-is-now-zento&quot; style=&quot;color: #0068da; text-decoration: underline;&quot;&gt;this blog post&lt;/a&gt; to learn more.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Okay</source>
        <translation type="unfinished"></translation>
    </message>
</context>
</TS>
