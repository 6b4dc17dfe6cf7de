<?xml version="1.0" encoding="UTF-8"?>
<!-- A plain page of the article's title and body, until the article view brings its own sheet. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8"/>
  <xsl:template match="/">
    <html><body>
      <xsl:for-each select="//item">
        <h3><xsl:value-of select="title"/></h3>
        <div><xsl:value-of select="description"/></div>
      </xsl:for-each>
    </body></html>
  </xsl:template>
</xsl:stylesheet>
