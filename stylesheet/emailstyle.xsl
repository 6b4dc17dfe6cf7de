<?xml version="1.0" encoding="UTF-8"?>
<!--
  An article sent by e-mail. Mail readers drop style sheets and scripts and cannot reach the program's
  pictures, so everything is styled inline, every link leads to the web, and no program link ("ny:")
  or local picture appears. Several articles of one message are several such pages one after another.
-->
<xsl:stylesheet version="1.0"
    xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:a="http://www.w3.org/2005/Atom"
    xmlns:ny="http://nyrvo.org/ns/3.0"
    xmlns:nyc="http://nyrvo.org/ns/3.0/nyc"
    exclude-result-prefixes="a ny nyc">

  <xsl:output method="html" encoding="UTF-8" indent="no"/>

  <xsl:template match="/">
    <html>
      <head>
        <title><xsl:value-of select="/a:feed/a:entry[1]/a:title"/></title>
      </head>
      <body style="margin:0;padding:0;background:#ffffff;">
        <xsl:apply-templates select="/a:feed/a:entry"/>
      </body>
    </html>
  </xsl:template>

  <xsl:template match="a:entry">
    <xsl:variable name="link" select="string(a:link[@rel = 'alternate'][1]/@href)"/>
    <xsl:variable name="home" select="string(a:source/a:link[@rel = 'alternate'][1]/@href)"/>
    <div style="font-family:Arial,Helvetica,sans-serif;font-size:15px;line-height:1.55;color:#202124;max-width:720px;margin:0 auto;padding:20px 24px;border-bottom:1px solid #e8eaed;">
      <xsl:if test="ny:rtlEnabled = '1'">
        <xsl:attribute name="dir">rtl</xsl:attribute>
      </xsl:if>
      <div style="font-size:12px;color:#5f6368;text-transform:uppercase;letter-spacing:0.04em;margin-bottom:4px;">
        <xsl:choose>
          <xsl:when test="starts-with($home, 'http://') or starts-with($home, 'https://')">
            <a href="{$home}" style="color:#5f6368;text-decoration:none;"><xsl:value-of select="a:source/a:title"/></a>
          </xsl:when>
          <xsl:otherwise><xsl:value-of select="a:source/a:title"/></xsl:otherwise>
        </xsl:choose>
      </div>
      <h1 style="margin:0 0 6px;font-size:22px;line-height:1.3;font-weight:bold;">
        <xsl:choose>
          <xsl:when test="starts-with($link, 'http://') or starts-with($link, 'https://')">
            <a href="{$link}" style="color:#1a5fb4;text-decoration:none;"><xsl:value-of select="a:title"/></a>
          </xsl:when>
          <xsl:otherwise><xsl:value-of select="a:title"/></xsl:otherwise>
        </xsl:choose>
      </h1>
      <div style="font-size:12px;color:#5f6368;margin-bottom:14px;">
        <xsl:value-of select="ny:updated"/>
        <xsl:if test="a:author/a:name != ''">
          <xsl:if test="ny:updated != ''"> &#183; </xsl:if>
          <xsl:value-of select="a:author/a:name"/>
        </xsl:if>
        <xsl:if test="a:category">
          <xsl:text> &#183; </xsl:text>
          <xsl:for-each select="a:category">
            <xsl:if test="position() &gt; 1">, </xsl:if>
            <xsl:value-of select="@term"/>
          </xsl:for-each>
        </xsl:if>
      </div>
      <div>
        <xsl:value-of select="a:content" disable-output-escaping="yes"/>
      </div>
      <xsl:if test="a:link[@rel = 'enclosure']">
        <div style="margin-top:14px;padding:8px 12px;background:#f6f7f9;border:1px solid #e1e4e8;border-radius:4px;font-size:13px;">
          <xsl:for-each select="a:link[@rel = 'enclosure']">
            <div>
              <a href="{@url}" style="color:#1a5fb4;"><xsl:value-of select="@url"/></a>
              <xsl:if test="@type != '' or @size">
                <span style="color:#5f6368;">
                  <xsl:text> (</xsl:text>
                  <xsl:value-of select="@type"/>
                  <xsl:if test="@type != '' and @size">, </xsl:if>
                  <xsl:if test="@size"><xsl:value-of select="format-number(@size div 1024, '0')"/> KB</xsl:if>
                  <xsl:text>)</xsl:text>
                </span>
              </xsl:if>
            </div>
          </xsl:for-each>
        </div>
      </xsl:if>
    </div>
  </xsl:template>

</xsl:stylesheet>
