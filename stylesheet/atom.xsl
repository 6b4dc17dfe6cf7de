<?xml version="1.0" encoding="UTF-8"?>
<!--
  The article view's page: one article, or the articles of a feed or smart feed (the Full layout).

  Contract with the program: the star link "ny:togglestar/ID" on an element with id "starID" and class
  "starred" or "unstarred"; the read link "ny:toggleread/ID"; the tag link "ny:edittags/ID"; keyword
  links "ny:tag/KEYWORD"; feed links "ny:feed/FEED"; each article in a div with id "articleID" and
  class "entry" (unread) or "entry read". The program appends " active" to the class of the entry the
  keyboard is on, and may replace these classes at any time: the look follows the classes alone.

  Feed content arrives cleaned by the program and is copied as it is. No scripts, frames or objects
  run here (see the Content-Security-Policy below).
  Copy this file to custom.xsl beside it to make a sheet of your own.
-->
<xsl:stylesheet version="1.0"
    xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:a="http://www.w3.org/2005/Atom"
    xmlns:ny="http://nyrvo.org/ns/3.0"
    xmlns:nyc="http://nyrvo.org/ns/3.0/nyc"
    exclude-result-prefixes="a ny nyc">

  <xsl:output method="html" encoding="UTF-8" indent="no" doctype-system="about:legacy-compat"/>

  <!-- The icons travel inside the page, so it loads no file beside the program. The same pictures lie
       in images/ beside this sheet for sheets of your own ("ny:imagebase" is the program's folder). -->
  <xsl:variable name="icon-feed">data:image/svg+xml;base64,PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciIHdpZHRoPSIxNCIgaGVpZ2h0PSIxNCIgdmlld0JveD0iMCAwIDI0IDI0Ij48cmVjdCB3aWR0aD0iMjQiIGhlaWdodD0iMjQiIHJ4PSI1IiBmaWxsPSIjZjI2NTIyIi8+PGNpcmNsZSBjeD0iNi41IiBjeT0iMTcuNSIgcj0iMi4yIiBmaWxsPSIjZmZmIi8+PHBhdGggZD0iTTQuNSAxMC41YTkgOSAwIDAgMSA5IDlNNC41IDQuOGExNC43IDE0LjcgMCAwIDEgMTQuNyAxNC43IiBmaWxsPSJub25lIiBzdHJva2U9IiNmZmYiIHN0cm9rZS13aWR0aD0iMi42IiBzdHJva2UtbGluZWNhcD0icm91bmQiLz48L3N2Zz4=</xsl:variable>
  <xsl:variable name="icon-tag">data:image/svg+xml;base64,PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciIHdpZHRoPSIxNCIgaGVpZ2h0PSIxNCIgdmlld0JveD0iMCAwIDI0IDI0Ij48cGF0aCBkPSJNMyAxMi4yVjRhMSAxIDAgMCAxIDEtMWg4LjJsOC44IDguOC05IDl6IiBmaWxsPSJub25lIiBzdHJva2U9IiM1ZjYzNjgiIHN0cm9rZS13aWR0aD0iMiIgc3Ryb2tlLWxpbmVqb2luPSJyb3VuZCIvPjxjaXJjbGUgY3g9IjgiIGN5PSI4IiByPSIxLjgiIGZpbGw9IiM1ZjYzNjgiLz48L3N2Zz4=</xsl:variable>
  <xsl:variable name="icon-star-on">data:image/svg+xml;base64,PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciIHdpZHRoPSIxOCIgaGVpZ2h0PSIxOCIgdmlld0JveD0iMCAwIDI0IDI0Ij48cGF0aCBkPSJNMTIgMi42bDIuOSA2LjEgNi42LjgtNC45IDQuNiAxLjMgNi42TDEyIDE3LjRsLTUuOSAzLjMgMS4zLTYuNi00LjktNC42IDYuNi0uOHoiIGZpbGw9IiNmMmIwMWUiIHN0cm9rZT0iI2M5OGEwMCIgc3Ryb2tlLXdpZHRoPSIxLjIiIHN0cm9rZS1saW5lam9pbj0icm91bmQiLz48L3N2Zz4=</xsl:variable>
  <xsl:variable name="icon-star-off">data:image/svg+xml;base64,PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciIHdpZHRoPSIxOCIgaGVpZ2h0PSIxOCIgdmlld0JveD0iMCAwIDI0IDI0Ij48cGF0aCBkPSJNMTIgMi42bDIuOSA2LjEgNi42LjgtNC45IDQuNiAxLjMgNi42TDEyIDE3LjRsLTUuOSAzLjMgMS4zLTYuNi00LjktNC42IDYuNi0uOHoiIGZpbGw9Im5vbmUiIHN0cm9rZT0iIzlhYTBhNiIgc3Ryb2tlLXdpZHRoPSIxLjUiIHN0cm9rZS1saW5lam9pbj0icm91bmQiLz48L3N2Zz4=</xsl:variable>
  <xsl:variable name="icon-unread">data:image/svg+xml;base64,PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciIHdpZHRoPSIxNCIgaGVpZ2h0PSIxNCIgdmlld0JveD0iMCAwIDE0IDE0Ij48Y2lyY2xlIGN4PSI3IiBjeT0iNyIgcj0iNC41IiBmaWxsPSIjMWE3M2U4Ii8+PC9zdmc+</xsl:variable>
  <xsl:variable name="icon-read">data:image/svg+xml;base64,PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciIHdpZHRoPSIxNCIgaGVpZ2h0PSIxNCIgdmlld0JveD0iMCAwIDE0IDE0Ij48Y2lyY2xlIGN4PSI3IiBjeT0iNyIgcj0iNCIgZmlsbD0ibm9uZSIgc3Ryb2tlPSIjOWFhMGE2IiBzdHJva2Utd2lkdGg9IjEuNSIvPjwvc3ZnPg==</xsl:variable>
  <xsl:variable name="icon-audio">data:image/svg+xml;base64,PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciIHdpZHRoPSIyOCIgaGVpZ2h0PSIyOCIgdmlld0JveD0iMCAwIDI0IDI0Ij48cmVjdCB3aWR0aD0iMjQiIGhlaWdodD0iMjQiIHJ4PSI1IiBmaWxsPSIjN2IxZmEyIi8+PHBhdGggZD0iTTEwIDE2LjVWN2w4LTEuOHY5LjMiIGZpbGw9Im5vbmUiIHN0cm9rZT0iI2ZmZiIgc3Ryb2tlLXdpZHRoPSIxLjgiIHN0cm9rZS1saW5lam9pbj0icm91bmQiLz48Y2lyY2xlIGN4PSI4IiBjeT0iMTYuNSIgcj0iMi4yIiBmaWxsPSIjZmZmIi8+PGNpcmNsZSBjeD0iMTYiIGN5PSIxNC41IiByPSIyLjIiIGZpbGw9IiNmZmYiLz48L3N2Zz4=</xsl:variable>
  <xsl:variable name="icon-video">data:image/svg+xml;base64,PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciIHdpZHRoPSIyOCIgaGVpZ2h0PSIyOCIgdmlld0JveD0iMCAwIDI0IDI0Ij48cmVjdCB3aWR0aD0iMjQiIGhlaWdodD0iMjQiIHJ4PSI1IiBmaWxsPSIjYzYyODI4Ii8+PHBhdGggZD0iTTkuNSA3LjV2OWw3LjUtNC41eiIgZmlsbD0iI2ZmZiIvPjwvc3ZnPg==</xsl:variable>
  <xsl:variable name="icon-image">data:image/svg+xml;base64,PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciIHdpZHRoPSIyOCIgaGVpZ2h0PSIyOCIgdmlld0JveD0iMCAwIDI0IDI0Ij48cmVjdCB3aWR0aD0iMjQiIGhlaWdodD0iMjQiIHJ4PSI1IiBmaWxsPSIjMmU3ZDMyIi8+PHBhdGggZD0iTTUgMTdsNC41LTUuNSAzLjIgMy44IDIuMy0yLjhMMTkgMTd6IiBmaWxsPSIjZmZmIi8+PGNpcmNsZSBjeD0iMTUuNSIgY3k9IjgiIHI9IjEuOCIgZmlsbD0iI2ZmZiIvPjwvc3ZnPg==</xsl:variable>
  <xsl:variable name="icon-file">data:image/svg+xml;base64,PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciIHdpZHRoPSIyOCIgaGVpZ2h0PSIyOCIgdmlld0JveD0iMCAwIDI0IDI0Ij48cmVjdCB3aWR0aD0iMjQiIGhlaWdodD0iMjQiIHJ4PSI1IiBmaWxsPSIjNTQ2ZTdhIi8+PHBhdGggZD0iTTggNWg1LjVMMTcgOC41VjE5SDh6IiBmaWxsPSJub25lIiBzdHJva2U9IiNmZmYiIHN0cm9rZS13aWR0aD0iMS42IiBzdHJva2UtbGluZWpvaW49InJvdW5kIi8+PHBhdGggZD0iTTEzIDV2NGg0IiBmaWxsPSJub25lIiBzdHJva2U9IiNmZmYiIHN0cm9rZS13aWR0aD0iMS42Ii8+PC9zdmc+</xsl:variable>
  <!-- The document of a list links the program's own namespace; one article links its feed. -->
  <xsl:variable name="isList" select="boolean(/a:feed/a:link[@href = 'http://nyrvo.org/ns/3.0'])"/>
  <xsl:variable name="rtl" select="not($isList) and /a:feed/a:entry[1]/ny:rtlEnabled = '1'"/>

  <xsl:template match="/">
    <html>
      <xsl:if test="$rtl">
        <xsl:attribute name="dir">rtl</xsl:attribute>
      </xsl:if>
      <head>
        <meta http-equiv="Content-Security-Policy"
              content="default-src 'none'; script-src 'none'; object-src 'none'; frame-src 'none'; child-src 'none'; worker-src 'none'; form-action 'none'; base-uri 'none'; style-src 'unsafe-inline'; img-src file: data: http: https:; media-src file: http: https:; font-src file: data:"/>
        <meta name="viewport" content="width=device-width, initial-scale=1"/>
        <title>
          <xsl:choose>
            <xsl:when test="$isList"><xsl:value-of select="/a:feed/a:title"/></xsl:when>
            <xsl:otherwise><xsl:value-of select="/a:feed/a:entry[1]/a:title"/></xsl:otherwise>
          </xsl:choose>
        </title>
        <style type="text/css">
          <xsl:call-template name="css"/>
        </style>
      </head>
      <body>
        <xsl:attribute name="class">
          <xsl:choose>
            <xsl:when test="$isList">list</xsl:when>
            <xsl:otherwise>single</xsl:otherwise>
          </xsl:choose>
        </xsl:attribute>
        <xsl:if test="$isList">
          <div class="pagehead">
            <img class="pageicon" src="{$icon-feed}" alt=""/>
            <span class="pagetitle"><xsl:value-of select="/a:feed/a:title"/></span>
            <span class="pagecount"><xsl:value-of select="count(/a:feed/a:entry)"/></span>
          </div>
        </xsl:if>
        <xsl:apply-templates select="/a:feed/a:entry"/>
        <xsl:if test="$isList and not(/a:feed/a:entry)">
          <p class="empty">&#8212;</p>
        </xsl:if>
      </body>
    </html>
  </xsl:template>

  <xsl:template match="a:entry">
    <xsl:variable name="id" select="string(ny:item_id)"/>
    <xsl:variable name="read" select="string(ny:status) = '1'"/>
    <xsl:variable name="starred" select="string(ny:flag) != '' and string(ny:flag) != '0'"/>
    <xsl:variable name="link" select="string(a:link[@rel = 'alternate'][1]/@href)"/>
    <div id="article{$id}">
      <xsl:attribute name="class">
        <xsl:text>entry</xsl:text>
        <xsl:if test="$read"> read</xsl:if>
      </xsl:attribute>
      <xsl:if test="$isList and ny:rtlEnabled = '1'">
        <xsl:attribute name="dir">rtl</xsl:attribute>
      </xsl:if>
      <div class="head">
        <div class="tools">
          <a href="ny:togglestar/{$id}" id="star{$id}" title="Flag">
            <xsl:attribute name="class">
              <xsl:choose>
                <xsl:when test="$starred">starred</xsl:when>
                <xsl:otherwise>unstarred</xsl:otherwise>
              </xsl:choose>
            </xsl:attribute>
          </a>
          <a href="ny:toggleread/{$id}" class="readmark" title="Read / unread"></a>
        </div>
        <h1 class="title">
          <xsl:choose>
            <xsl:when test="$link != ''">
              <a href="{$link}"><xsl:value-of select="a:title"/></a>
            </xsl:when>
            <xsl:otherwise><xsl:value-of select="a:title"/></xsl:otherwise>
          </xsl:choose>
        </h1>
        <div class="details">
          <a class="feed" href="ny:feed/{a:source/ny:feed_id}">
            <xsl:value-of select="a:source/a:title"/>
          </a>
          <xsl:if test="ny:updated != ''">
            <span class="sep">&#183;</span>
            <span class="date"><xsl:value-of select="ny:updated"/></span>
          </xsl:if>
          <xsl:if test="a:author/a:name != ''">
            <span class="sep">&#183;</span>
            <span class="author"><xsl:value-of select="a:author/a:name"/></span>
          </xsl:if>
          <span class="sep">&#183;</span>
          <a class="edittags" href="ny:edittags/{$id}" title="Edit tags">
            <img src="{$icon-tag}" alt=""/>
          </a>
        </div>
        <xsl:if test="a:category">
          <div class="tags">
            <xsl:for-each select="a:category">
              <a class="tag" href="ny:{@scheme}"><xsl:value-of select="@term"/></a>
            </xsl:for-each>
          </div>
        </xsl:if>
      </div>
      <div class="content">
        <xsl:value-of select="a:content" disable-output-escaping="yes"/>
      </div>
      <xsl:if test="a:link[@rel = 'enclosure']">
        <div class="enclosures">
          <xsl:for-each select="a:link[@rel = 'enclosure']">
            <xsl:call-template name="enclosure"/>
          </xsl:for-each>
        </div>
      </xsl:if>
    </div>
  </xsl:template>

  <xsl:template name="enclosure">
    <xsl:variable name="type" select="string(@type)"/>
    <xsl:variable name="kind">
      <xsl:choose>
        <xsl:when test="starts-with($type, 'audio/')">audio</xsl:when>
        <xsl:when test="starts-with($type, 'video/')">video</xsl:when>
        <xsl:when test="starts-with($type, 'image/')">image</xsl:when>
        <xsl:otherwise>file</xsl:otherwise>
      </xsl:choose>
    </xsl:variable>
    <a class="enclosure" href="{@url}" title="{@url}">
      <img alt="">
        <xsl:attribute name="src">
          <xsl:choose>
            <xsl:when test="$kind = 'audio'"><xsl:value-of select="$icon-audio"/></xsl:when>
            <xsl:when test="$kind = 'video'"><xsl:value-of select="$icon-video"/></xsl:when>
            <xsl:when test="$kind = 'image'"><xsl:value-of select="$icon-image"/></xsl:when>
            <xsl:otherwise><xsl:value-of select="$icon-file"/></xsl:otherwise>
          </xsl:choose>
        </xsl:attribute>
      </img>
      <span class="name">
        <xsl:call-template name="filename">
          <xsl:with-param name="url" select="substring-before(concat(@url, '?'), '?')"/>
        </xsl:call-template>
      </span>
      <span class="meta">
        <xsl:value-of select="$type"/>
        <xsl:if test="@size and $type != ''">, </xsl:if>
        <xsl:if test="@size">
          <xsl:choose>
            <xsl:when test="@size &gt;= 1048576"><xsl:value-of select="format-number(@size div 1048576, '0.0')"/> MB</xsl:when>
            <xsl:when test="@size &gt;= 1024"><xsl:value-of select="format-number(@size div 1024, '0')"/> KB</xsl:when>
            <xsl:otherwise><xsl:value-of select="@size"/> B</xsl:otherwise>
          </xsl:choose>
        </xsl:if>
      </span>
    </a>
  </xsl:template>

  <!-- The last path segment of an address. -->
  <xsl:template name="filename">
    <xsl:param name="url"/>
    <xsl:choose>
      <xsl:when test="contains($url, '/') and substring-after($url, '/') != ''">
        <xsl:call-template name="filename">
          <xsl:with-param name="url" select="substring-after($url, '/')"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:otherwise><xsl:value-of select="translate($url, '/', '')"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template name="css">
html { background: #ffffff; }
body { margin: 0; padding: 0; color: #202124; background: #ffffff;
  font-family: "Lato", "Segoe UI", "Noto Sans", "DejaVu Sans", sans-serif; font-size: 15px; line-height: 1.6; }
a { color: #1a5fb4; text-decoration: none; }
a:hover { text-decoration: underline; }
.pagehead { position: sticky; top: 0; z-index: 2; display: flex; align-items: center; gap: 8px;
  padding: 10px 20px; background: #f6f7f9; border-bottom: 1px solid #dadce0; font-weight: 600; }
.pageicon { width: 16px; height: 16px; }
.pagetitle { font-size: 16px; flex: 1; }
.pagecount { font-size: 12px; font-weight: normal; color: #5f6368; background: #e8eaed;
  border-radius: 10px; padding: 1px 8px; }
.entry { padding: 18px 24px 22px; border-bottom: 1px solid #e8eaed; }
.list .entry { border-left: 4px solid #1a73e8; }
.list .entry.read { border-left-color: transparent; }
.list .entry.active { background: #f3f8ff; border-left-color: #f29900; }
.head { position: relative; padding-right: 56px; }
[dir="rtl"] .head { padding-right: 0; padding-left: 56px; }
.tools { position: absolute; top: 2px; right: 0; display: flex; gap: 6px; }
[dir="rtl"] .tools { right: auto; left: 0; }
.tools a { display: inline-block; width: 22px; height: 22px; border-radius: 4px;
  background-repeat: no-repeat; background-position: center; }
.tools a:hover { background-color: #e8eaed; text-decoration: none; }
.starred { background-image: url("<xsl:value-of select="$icon-star-on"/>"); }
.unstarred { background-image: url("<xsl:value-of select="$icon-star-off"/>"); }
.readmark { background-image: url("<xsl:value-of select="$icon-unread"/>"); }
.read .readmark { background-image: url("<xsl:value-of select="$icon-read"/>"); }
h1.title { margin: 0 0 4px; font-size: 1.5em; line-height: 1.3; font-weight: 700; color: #202124; }
.list h1.title { font-size: 1.25em; }
.entry.read h1.title, .entry.read h1.title a { font-weight: 600; }
h1.title a { color: #202124; }
h1.title a:hover { color: #1a5fb4; }
.details { font-size: 12.5px; color: #5f6368; }
.details a.feed { color: #5f6368; font-weight: 600; }
.sep { margin: 0 6px; color: #bdc1c6; }
.tags { margin-top: 6px; display: flex; flex-wrap: wrap; align-items: center; gap: 5px; font-size: 12px; }
.edittags img { width: 13px; height: 13px; vertical-align: -2px; opacity: 0.7; }
.edittags:hover img { opacity: 1; }
.tags a.tag { color: #3c4043; background: #eef1f5; border: 1px solid #dfe3e8; border-radius: 11px; padding: 0 9px; }
.tags a.tag:hover { background: #e2e7ee; text-decoration: none; }
.content { margin-top: 14px; max-width: 48em; overflow-wrap: anywhere; }
.content img, .content video { max-width: 100%; height: auto; }
.content pre { overflow: auto; background: #f6f8fa; border: 1px solid #e1e4e8; border-radius: 4px;
  padding: 10px 12px; font-size: 13px; line-height: 1.45; }
.content code { font-family: "DejaVu Sans Mono", monospace; font-size: 0.92em; }
.content blockquote { margin: 0.8em 0; padding: 0.1em 1em; color: #3c4043; border-left: 3px solid #dadce0; }
[dir="rtl"] .content blockquote { border-left: 0; border-right: 3px solid #dadce0; }
.content table { border-collapse: collapse; }
.content td, .content th { border: 1px solid #e1e4e8; padding: 4px 8px; }
.enclosures { margin-top: 16px; display: flex; flex-wrap: wrap; gap: 8px; }
a.enclosure { display: flex; align-items: center; gap: 10px; min-width: 220px; max-width: 100%;
  padding: 8px 12px; border: 1px solid #dadce0; border-radius: 6px; background: #fafbfc; color: #202124; }
a.enclosure:hover { background: #f1f3f4; text-decoration: none; border-color: #c4c7cc; }
a.enclosure img { width: 28px; height: 28px; flex: none; }
a.enclosure .name { font-weight: 600; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
a.enclosure .meta { font-size: 12px; color: #5f6368; white-space: nowrap; }
.empty { padding: 20px; color: #5f6368; }
  </xsl:template>

</xsl:stylesheet>
